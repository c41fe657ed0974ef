/*
 * Reads the user store and moves its files through the wide-character Windows calls, turning each
 * path with core::WideOf first. Read failures are thrown with the system's own message, and the
 * rename's failures are brought down to two errno values.
 */
#include "service/rest/StoreFile.h"

#include "core/WideText.h"

#include <windows.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace tal::service::rest {

namespace {

std::runtime_error ReadFailure(const std::string& path, DWORD error) {
    return std::runtime_error("cannot read the user store " + path + ": " +
                              std::system_category().message(static_cast<int>(error)));
}

} // namespace

bool ReadStoreFile(const std::string& path, std::string& text) {
    const HANDLE file = ::CreateFileW(core::WideOf(path).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        // A missing folder counts as a missing store too.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return false;
        }
        throw ReadFailure(path, error);
    }
    char buffer[16384];
    for (;;) {
        DWORD count = 0;
        if (::ReadFile(file, buffer, sizeof buffer, &count, nullptr) == 0) {
            // Fetched before CloseHandle, which may set an error of its own.
            const DWORD error = ::GetLastError();
            ::CloseHandle(file);
            throw ReadFailure(path, error);
        }
        // A successful read of zero bytes is the end of the file.
        if (count == 0) {
            break;
        }
        text.append(buffer, count);
    }
    ::CloseHandle(file);
    return true;
}

// Links to files are rare on Windows and need rights a user seldom has: the store is replaced
// where its path names it.
std::string StoreTarget(const std::string& path) {
    return path;
}

int RenameWithoutReplacing(const std::string& from, const std::string& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists.
    if (::MoveFileExW(core::WideOf(from).c_str(), core::WideOf(to).c_str(),
                      MOVEFILE_WRITE_THROUGH) != 0) {
        return 0;
    }
    const DWORD error = ::GetLastError();
    // Callers can tell only EEXIST apart; any other failure is EIO.
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? EEXIST : EIO;
}

} // namespace tal::service::rest
