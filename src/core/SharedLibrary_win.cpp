#include "core/SharedLibrary.h"

#include <windows.h>

namespace tal::core {

// Only the system folder is searched: a library of that name planted in the current folder or
// beside a document is never the one loaded.
void* TSharedLibrary::Open(const std::string& name) {
    return ::LoadLibraryExA(name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

void TSharedLibrary::Close(void* handle) noexcept {
    ::FreeLibrary(static_cast<HMODULE>(handle));
}

void* TSharedLibrary::Symbol(const char* name) const {
    if (FHandle == nullptr) {
        return nullptr;
    }
    // A function pointer as an object pointer: the callers cast it back to the entry's type.
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(FHandle), name));
}

} // namespace tal::core
