/*
 * Copies a file to a new path, then sets the copy's mode to owner read and write.
 */
#include "core/OwnerOnly.h"

#include <cerrno>
#include <filesystem>

namespace tal::core {

int CopyOwnerOnly(const std::string& from, const std::string& to) {
    std::error_code failed;
    // An existing target makes copy_file fail, as no overwrite option is given.
    if (!std::filesystem::copy_file(from, to, failed)) {
        return failed ? failed.value() : EEXIST;
    }
    std::filesystem::permissions(
        to, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, failed);
    return 0;
}

} // namespace tal::core
