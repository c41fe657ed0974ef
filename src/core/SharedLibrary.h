// A shared library loaded at run time (dlopen on Linux, LoadLibrary on Windows), unloaded when
// its owner goes: for the system libraries the program binds by name rather than links, so that
// a machine without one still runs.
#pragma once

#include <string>

namespace tal::core {

class TSharedLibrary {
public:
    TSharedLibrary() = default;
    // Loads it by name (the system's search rules); a library that cannot be loaded leaves the
    // object empty.
    explicit TSharedLibrary(const std::string& name);
    ~TSharedLibrary();
    TSharedLibrary(TSharedLibrary&& other) noexcept;
    TSharedLibrary& operator=(TSharedLibrary&& other) noexcept;
    TSharedLibrary(const TSharedLibrary&) = delete;
    TSharedLibrary& operator=(const TSharedLibrary&) = delete;

    bool Loaded() const { return FHandle != nullptr; }
    // The exported entry point, or null when the library lacks it (or none is loaded).
    void* Symbol(const char* name) const;

private:
    // The platform's calls.
    static void* Open(const std::string& name);
    static void Close(void* handle) noexcept;
    void Release() noexcept;
    void* FHandle = nullptr;
};

} // namespace tal::core
