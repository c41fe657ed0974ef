// The check every download test makes of its result: each downloaded record is, byte for byte,
// the loaded image's record of the same file and kind.
#pragma once

#include "CardImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tal::testing {

inline void ExpectRecordsOf(const std::vector<tachosim::TImageRecord>& loaded,
                            const std::vector<tachosim::TImageRecord>& downloaded) {
    for (const tachosim::TImageRecord& record : downloaded) {
        const auto original = std::find_if(loaded.begin(), loaded.end(), [&](const auto& r) {
            return r.FileId == record.FileId && r.Kind == record.Kind;
        });
        ASSERT_NE(original, loaded.end()) << std::hex << record.FileId;
        EXPECT_EQ(record.Value, original->Value)
            << std::hex << record.FileId << " kind " << static_cast<int>(record.Kind);
    }
}

} // namespace tal::testing
