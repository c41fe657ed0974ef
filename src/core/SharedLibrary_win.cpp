#include "core/SharedLibrary.h"

#include <windows.h>

#include <utility>

namespace tal::core {

namespace {
HMODULE Module(void* handle) {
    return static_cast<HMODULE>(handle);
}
} // namespace

// Only the system folder is searched: a library of that name planted in the current folder or
// beside a document is never the one loaded.
TSharedLibrary::TSharedLibrary(const std::string& name)
    : FHandle(::LoadLibraryExA(name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {}

TSharedLibrary::~TSharedLibrary() {
    Release();
}

TSharedLibrary::TSharedLibrary(TSharedLibrary&& other) noexcept
    : FHandle(std::exchange(other.FHandle, nullptr)) {}

TSharedLibrary& TSharedLibrary::operator=(TSharedLibrary&& other) noexcept {
    if (this != &other) {
        Release();
        FHandle = std::exchange(other.FHandle, nullptr);
    }
    return *this;
}

void* TSharedLibrary::Symbol(const char* name) const {
    if (FHandle == nullptr) {
        return nullptr;
    }
    // A function pointer as an object pointer: the callers cast it back to the entry's type.
    return reinterpret_cast<void*>(::GetProcAddress(Module(FHandle), name));
}

void TSharedLibrary::Release() noexcept {
    if (FHandle != nullptr) {
        ::FreeLibrary(Module(std::exchange(FHandle, nullptr)));
    }
}

} // namespace tal::core
