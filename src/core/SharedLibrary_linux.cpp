#include "core/SharedLibrary.h"

#include <dlfcn.h>

#include <utility>

namespace tal::core {

TSharedLibrary::TSharedLibrary(const std::string& name)
    : FHandle(::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) {}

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
    return FHandle != nullptr ? ::dlsym(FHandle, name) : nullptr;
}

void TSharedLibrary::Release() noexcept {
    if (FHandle != nullptr) {
        ::dlclose(std::exchange(FHandle, nullptr));
    }
}

} // namespace tal::core
