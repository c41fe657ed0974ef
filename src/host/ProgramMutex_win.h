// One running program per user session on Windows: a named mutex of the session, held as long
// as the program runs and released by the system however the program ends.
#pragma once

#include <optional>
#include <string>

namespace tal::host {

class TProgramMutex {
public:
    // The mutex, or nothing when another process of this session holds it (reason tells why).
    static std::optional<TProgramMutex> Acquire(std::string& reason);

    TProgramMutex(TProgramMutex&& other) noexcept : FHandle(other.FHandle) {
        other.FHandle = nullptr;
    }
    TProgramMutex& operator=(TProgramMutex&&) = delete;
    TProgramMutex(const TProgramMutex&) = delete;
    TProgramMutex& operator=(const TProgramMutex&) = delete;
    ~TProgramMutex();

private:
    explicit TProgramMutex(void* handle) : FHandle(handle) {}
    void* FHandle = nullptr;
};

} // namespace tal::host
