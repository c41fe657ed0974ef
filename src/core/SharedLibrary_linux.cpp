/*
 * Opens, closes and searches shared libraries through the dlfcn calls, resolving symbols at load
 * and answering null without a handle.
 */
#include "core/SharedLibrary.h"

#include <dlfcn.h>

namespace tal::core {

void* TSharedLibrary::Open(const std::string& name) {
    return ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void TSharedLibrary::Close(void* handle) noexcept {
    ::dlclose(handle);
}

void* TSharedLibrary::Symbol(const char* name) const {
    return FHandle != nullptr ? ::dlsym(FHandle, name) : nullptr;
}

} // namespace tal::core
