// The owner of one PC/SC context: established checked, released exactly once when the owner goes
// or is given another. The handle is read atomically, so another thread may cancel a blocking
// call on it while the owning thread keeps it.
#pragma once

#include "pcsc/scardman.h"

#include <atomic>
#include <string>
#include <vector>

namespace tal::pcsc {

class TSCardContext {
public:
    TSCardContext() = default;
    // Establishes a context of the given PC/SC scope; ESCardError naming SCardEstablishContext
    // when the service refuses (not running, not reachable, the library missing).
    static TSCardContext Establish(DWORD scope, const TSCardLibrary& library = SCardLib());

    ~TSCardContext() { Release(); }
    TSCardContext(TSCardContext&& other) noexcept;
    TSCardContext& operator=(TSCardContext&& other) noexcept;
    TSCardContext(const TSCardContext&) = delete;
    TSCardContext& operator=(const TSCardContext&) = delete;

    SCARDCONTEXT Handle() const noexcept { return FHandle.load(); }
    explicit operator bool() const noexcept { return Handle() != 0; }

    // Releases the context now. Its result is not a failure of ours: after a service restart the
    // service no longer knows the context and refuses, yet pcsc-lite's client library frees its
    // own record of it, so a program that outlives many restarts does not grow.
    void Release() noexcept;

private:
    TSCardContext(SCARDCONTEXT handle, const TSCardLibrary* library) noexcept
        : FHandle(handle), FLibrary(library) {}

    std::atomic<SCARDCONTEXT> FHandle{0};
    const TSCardLibrary* FLibrary = nullptr;
};

// The reader names the service lists on this context, of the groups named (of every group when
// none is); none when it lists none or fails.
std::vector<std::string> ListedReaderNames(SCARDCONTEXT context,
                                           const std::vector<std::string>& groups = {});

// The names of a multi-string as the PC/SC calls answer lists ("a\0b\0\0").
std::vector<std::string> NamesOfMultiString(const std::vector<char>& buffer);

} // namespace tal::pcsc
