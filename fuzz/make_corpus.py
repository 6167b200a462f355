#!/usr/bin/env python3
"""Cuts the sample streams into starting inputs for the fuzz corpus: each is a
control byte, two bytes of split point (parser targets only), then a slice of a
sample.
Usage: make_corpus.py [--graph | --raw] [--max-size N] OUT_DIR SAMPLE...
  --graph     inputs for the whole-graph target: two control bytes, then the slice
  --raw       the slice alone (the header readers' target)
  --max-size  no slice longer than N bytes (the checked-in replay corpus)"""
import os
import random
import sys


def main():
    args = sys.argv[1:]
    mode = args[0] if args and args[0] in ("--graph", "--raw") else ""
    if mode:
        args = args[1:]
    max_size = None
    if args and args[0] == "--max-size":
        max_size = int(args[1])
        args = args[2:]
    out, samples = args[0], args[1:]
    os.makedirs(out, exist_ok=True)
    rng = random.Random(1)
    for path in samples:
        data = open(path, "rb").read()
        base = os.path.splitext(os.path.basename(path))[0]
        for i in range(48):
            size = rng.choice([300, 2048, 4096, 9000, 20000, 40000])
            if max_size is not None:
                size = min(size, max_size)
            # Half the slices start on a 2048-byte pack, half anywhere.
            start = rng.randrange(0, max(1, len(data) - size))
            if i % 2 == 0:
                start -= start % 2048
            control = rng.randrange(256)
            split = rng.randrange(65536)
            if mode == "--raw":
                header = b""
            elif mode == "--graph":
                header = bytes([control, split & 0xFF])
            else:
                header = bytes([control, split >> 8, split & 0xFF])
            item = header + data[start:start + size]
            with open(os.path.join(out, "%s-%02d" % (base, i)), "wb") as f:
                f.write(item)


if __name__ == "__main__":
    main()
