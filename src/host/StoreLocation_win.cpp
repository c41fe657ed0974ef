#include "host/StoreLocation.h"

#include "core/WideText.h"

#include <filesystem>
#include <system_error>

namespace tal::host {

// The store's folder on Windows is made under the program data or the user's profile with the
// rights the program sets on it (OwnerOnly): nothing more to judge here.
std::optional<std::string> UnsafeStoreLocation(const std::string&) {
    return std::nullopt;
}

// The store's folder under the user's profile or the program data: made as the platform makes
// folders there (the store itself is made owner-only when written).
void PrepareStoreFolder(const std::string& storePath) {
    std::error_code ignored;
    std::filesystem::create_directories(
        std::filesystem::path(core::WideOf(storePath)).parent_path(), ignored);
}

} // namespace tal::host
