/*
 * Writes the new contents to a ".part" file beside the target, flushes it and renames it into
 * place. The order matters: the data must be on disk before the rename makes it visible, and the
 * folder is flushed last because the rename is a change to the folder. A failure up to and
 * including the rename raises an error and leaves the target as it was.
 */
#include "core/DurableFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace tal::core {

namespace {

std::runtime_error SystemFailure(const std::string& what, int error) {
    return std::runtime_error(what + ": " + std::strerror(error));
}

void WriteNewFile(const std::string& name, const std::string& bytes, mode_t mode,
                  const std::string& what) {
    const std::string failure = "cannot write " + what + "'s temporary file " + name;
    // Clears a temporary left by an interrupted run, which would make the exclusive open fail;
    // finding none is the normal case.
    if (::unlink(name.c_str()) != 0 && errno != ENOENT) {
        throw SystemFailure(failure, errno);
    }
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        throw SystemFailure(failure, errno);
    }
    std::size_t written = 0;
    int error = 0;
    // write may take only part of the bytes, so each pass resumes at written. An interrupted call
    // is repeated.
    while (written < bytes.size() && error == 0) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A write of zero bytes sets no errno; EIO stands in for it, so the loop ends with an
            // error instead of spinning.
            error = n < 0 ? errno : EIO;
        } else {
            written += static_cast<std::size_t>(n);
        }
    }
    if (error == 0 && ::fsync(fd) != 0) {
        error = errno;
    }
    // The descriptor is closed whatever happened before, and the first error is the one kept.
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(name.c_str());
        throw SystemFailure(failure, error);
    }
}

void SyncFolderOf(const std::string& name) {
    const std::filesystem::path parent = std::filesystem::path(name).parent_path();
    // A bare name such as "users.db" has an empty parent path, which open would reject; its folder
    // is the current one.
    const std::filesystem::path folder = parent.empty() ? std::filesystem::path(".") : parent;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Failures here are not reported: the rename has already taken place.
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

void ReplaceFileDurably(const std::string& path, const std::string& bytes, mode_t mode,
                        const std::string& what, const std::function<void()>& beforeReplace) {
    const std::string temporary = path + ".part";
    WriteNewFile(temporary, bytes, mode, what);
    try {
        // An exception from the callback cancels the replacement: the temporary is removed and the
        // exception goes on to the caller.
        if (beforeReplace) {
            beforeReplace();
        }
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        // Saved first, because unlink may overwrite errno.
        const int error = errno;
        ::unlink(temporary.c_str());
        throw SystemFailure("cannot replace " + what + " " + path, error);
    }
    SyncFolderOf(path);
}

} // namespace tal::core
