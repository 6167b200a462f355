// Drives a parser over a whole stream the way the filter does: each block
// appended to the unconsumed tail, Parse on each, ParseAtEnd on what is left at
// the end.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "parser/StreamParser.h"

namespace testkit {

inline void FeedLikeFilter(CStreamParser& parser, const std::vector<BYTE>& stream, std::size_t cbBlock = 16384)
{
    std::vector<BYTE> pending;
    for (std::size_t offset = 0; offset < stream.size(); offset += cbBlock) {
        const std::size_t cb = std::min(cbBlock, stream.size() - offset);
        pending.insert(pending.end(), stream.begin() + static_cast<std::ptrdiff_t>(offset),
                       stream.begin() + static_cast<std::ptrdiff_t>(offset + cb));
        LONG lConsumed = -1;
        ASSERT_EQ(S_OK, parser.Parse(pending.data(), static_cast<LONG>(pending.size()), &lConsumed));
        ASSERT_GE(lConsumed, 0);
        ASSERT_LE(static_cast<std::size_t>(lConsumed), pending.size());
        pending.erase(pending.begin(), pending.begin() + lConsumed);
    }
    LONG lConsumed = -1;
    ASSERT_EQ(S_OK, parser.ParseAtEnd(pending.data(), static_cast<LONG>(pending.size()), &lConsumed));
}

}  // namespace testkit
