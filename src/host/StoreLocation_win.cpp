#include "host/StoreLocation.h"

namespace tal::host {

// The store's folder on Windows is made under the program data or the user's profile with the
// rights the program sets on it (OwnerOnly): nothing more to judge here.
std::optional<std::string> UnsafeStoreLocation(const std::string&) {
    return std::nullopt;
}

} // namespace tal::host
