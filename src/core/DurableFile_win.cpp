// The durable replacement on Windows: the temporary is created anew (CREATE_NEW), written and
// flushed, then moved over the file with MOVEFILE_WRITE_THROUGH, which returns once the move is
// on disk. An owner-only mode gives the file the owner-only access list; another, its folder's.
#include "core/DurableFile.h"
#include "core/OwnerOnlySecurity_win.h"
#include "core/WideText.h"

#include <windows.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace tal::core {

namespace {

std::runtime_error SystemFailure(const std::string& what, DWORD error) {
    return std::runtime_error(what + ": " +
                              std::system_category().message(static_cast<int>(error)));
}

struct THandleCloser {
    HANDLE Handle;
    ~THandleCloser() { CloseHandle(Handle); }
};

void WriteNewFile(const std::wstring& name, const std::string& bytes, bool ownerOnly,
                  const std::string& failure) {
    DeleteFileW(name.c_str());
    // Created with the owner-only access list, so that no byte is ever open to others.
    TOwnerOnlySecurity security;
    if (ownerOnly && security.Attributes() == nullptr) {
        throw SystemFailure(failure + " (its access list)", GetLastError());
    }
    const HANDLE file =
        CreateFileW(name.c_str(), GENERIC_WRITE, 0, ownerOnly ? security.Attributes() : nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        throw SystemFailure(failure, GetLastError());
    }
    DWORD error = 0;
    {
        const THandleCloser closer{file};
        std::size_t written = 0;
        while (written < bytes.size() && error == 0) {
            const DWORD chunk =
                static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1U << 30));
            DWORD done = 0;
            if (!WriteFile(file, bytes.data() + written, chunk, &done, nullptr) || done == 0) {
                error = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
            }
            written += done;
        }
        if (error == 0 && !FlushFileBuffers(file)) {
            error = GetLastError();
        }
    }
    if (error != 0) {
        DeleteFileW(name.c_str());
        throw SystemFailure(failure, error);
    }
}

} // namespace

void ReplaceFileDurably(const std::string& path, const std::string& bytes, mode_t mode,
                        const std::string& what, const std::function<void()>& beforeReplace) {
    const std::string temporary = path + ".part";
    const std::wstring wideTemporary = WideOf(temporary);
    // A mode for the owner alone (0600) becomes the owner-only access list; another takes the
    // folder's.
    WriteNewFile(wideTemporary, bytes, (mode & 077) == 0,
                 "cannot write " + what + "'s temporary file " + temporary);
    try {
        if (beforeReplace) {
            beforeReplace();
        }
    } catch (...) {
        DeleteFileW(wideTemporary.c_str());
        throw;
    }
    if (!MoveFileExW(wideTemporary.c_str(), WideOf(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        DeleteFileW(wideTemporary.c_str());
        throw SystemFailure("cannot replace " + what + " " + path, error);
    }
}

} // namespace tal::core
