// Which file a path named when it was listed: its file system and its number there. A file
// opened later by the same path is the listed one only if both still match (a folder or file
// swapped in the meantime, by a link or a rename, does not).
#pragma once

#include <cstdint>

namespace tal::core {

struct TFileIdentity {
    std::uint64_t Device = 0;
    std::uint64_t Inode = 0;
    bool operator==(const TFileIdentity&) const = default;
};

} // namespace tal::core
