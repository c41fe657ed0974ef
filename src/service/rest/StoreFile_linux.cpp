/*
 * Reads the user store and moves its files by direct system calls, so that every failure can be
 * told by its errno value. Reading and finding the target throw std::runtime_error with the path
 * in the text, while the rename returns the errno value for its caller to judge. The functions
 * share no state.
 */
#include "service/rest/StoreFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace tal::service::rest {

namespace {

std::runtime_error SystemFailure(const std::string& what, int error) {
    return std::runtime_error(what + ": " + std::strerror(error));
}

} // namespace

bool ReadStoreFile(const std::string& path, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return false;
        }
        throw SystemFailure("cannot read the user store " + path, errno);
    }
    struct stat info {};
    // Linux lets a directory be opened for reading, so it is refused here, before the first read.
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fd);
        throw SystemFailure("cannot read the user store " + path, EISDIR);
    }
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // Kept first, because close may change errno.
            const int error = errno;
            ::close(fd);
            throw SystemFailure("cannot read the user store " + path, error);
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

std::string StoreTarget(const std::string& path) {
    struct stat info {};
    // lstat looks at the link itself; a path with no file yet is returned as it stands.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
        return path;
    }
    std::error_code error;
    // canonical needs an existing target, so a dangling link ends in the error below.
    const std::filesystem::path target = std::filesystem::canonical(path, error);
    if (error) {
        throw std::runtime_error("cannot write the user store " + path +
                                 ": it is a symbolic link to a file that cannot be reached (" +
                                 error.message() + ")");
    }
    return target.string();
}

int RenameWithoutReplacing(const std::string& from, const std::string& to) {
    // The kernel checks and renames in one step, so a file that appears in between is not
    // overwritten.
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0
                                                                                            : errno;
}

} // namespace tal::service::rest
