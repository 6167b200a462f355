// Keeps a layer library non-empty before its sources exist.
