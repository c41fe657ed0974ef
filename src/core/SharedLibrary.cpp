/*
 * Keeps a loaded library's handle with a single owner: moves leave null behind, and Release closes
 * a handle once.
 */
#include "core/SharedLibrary.h"

#include <utility>

namespace tal::core {

TSharedLibrary::TSharedLibrary(const std::string& name) : FHandle(Open(name)) {}

TSharedLibrary::~TSharedLibrary() {
    Release();
}

TSharedLibrary::TSharedLibrary(TSharedLibrary&& other) noexcept
    : FHandle(std::exchange(other.FHandle, nullptr)) {}

TSharedLibrary& TSharedLibrary::operator=(TSharedLibrary&& other) noexcept {
    if (this != &other) {
        // The library held so far is unloaded first, so entry points obtained from it must no
        // longer be called.
        Release();
        FHandle = std::exchange(other.FHandle, nullptr);
    }
    return *this;
}

void TSharedLibrary::Release() noexcept {
    if (FHandle != nullptr) {
        Close(std::exchange(FHandle, nullptr));
    }
}

} // namespace tal::core
