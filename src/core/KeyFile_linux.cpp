/*
 * Opens a key's file on Linux and reads it through one descriptor. Open gets that descriptor from
 * OpenBeneath, checks with fstat what was really opened, and hands it to the TKeyFile, whose Read
 * and Close then use it. Until that handover a local owner closes it on an early return. Failures
 * travel in errno from OpenBeneath to Open, which turns them into a state.
 */
#include "core/KeyFile.h"

#include "core/FileDescriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tal::core {

namespace {

// Opens a file for reading without following a link: beneath root when one is given, folder by
// folder from root's own descriptor, each folder opened without following a link, then the
// file; errno EXDEV for a path that does not lie beneath root. O_NONBLOCK: opening a FIFO must
// not wait for a writer.
TFileDescriptor OpenBeneath(const std::string& root, const std::string& path) {
    constexpr int FileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    if (root.empty()) {
        return TFileDescriptor(::open(path.c_str(), FileFlags));
    }
    std::string base = root;
    while (base.size() > 1 && base.back() == '/') {
        base.pop_back();
    }
    // For root "/media/key/" base is "/media/key" and prefix 10, so "/media/key/a/b.txt" passes
    // and its parts start at 11, while "/media/key2/x" fails because character 10 is '2'. Root "/"
    // takes prefix 0, as its slash is already the separator.
    const std::size_t prefix = base == "/" ? 0 : base.size();
    if (path.size() <= prefix + 1 || path.compare(0, prefix, base, 0, prefix) != 0 ||
        path[prefix] != '/') {
        errno = EXDEV;
        return TFileDescriptor();
    }
    // Root itself may be a link; O_NOFOLLOW applies to the parts beneath it.
    TFileDescriptor folder(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::size_t start = prefix + 1;
    while (folder) {
        const std::size_t slash = path.find('/', start);
        const std::string part =
            path.substr(start, slash == std::string::npos ? slash : slash - start);
        // An empty part comes from a double or trailing slash; ".." would climb out of the folder
        // just opened.
        if (part.empty() || part == "." || part == "..") {
            errno = EXDEV;
            return TFileDescriptor();
        }
        if (slash == std::string::npos) {
            return TFileDescriptor(::openat(folder.Get(), part.c_str(), FileFlags));
        }
        // The new folder is opened relative to the old one before the assignment closes the old
        // one. A failed openat leaves folder empty, which ends the loop.
        folder = TFileDescriptor(
            ::openat(folder.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        start = slash + 1;
    }
    return TFileDescriptor();
}

} // namespace

TKeyFile TKeyFile::Open(const std::string& root, const std::string& path) {
    TKeyFile result;
    TFileDescriptor file = OpenBeneath(root, path);
    if (!file) {
        // ELOOP is a link at the end of the path, ENOTDIR something other than a folder on the
        // way.
        result.FState = errno == ELOOP || errno == ENOTDIR || errno == EXDEV ? TState::NotAPlainFile
                                                                             : TState::Unreadable;
        return result;
    }
    struct stat info {};
    if (::fstat(file.Get(), &info) != 0) {
        return result;
    }
    // A FIFO or device that opened without waiting is turned away here.
    if (!S_ISREG(info.st_mode)) {
        result.FState = TState::NotAPlainFile;
        return result;
    }
    result.FState = TState::Opened;
    result.FSize = static_cast<std::uint64_t>(info.st_size);
    result.FIdentity = {static_cast<std::uint64_t>(info.st_dev),
                        static_cast<std::uint64_t>(info.st_ino)};
    result.FHandle = file.Release();
    return result;
}

void TKeyFile::Close() noexcept {
    if (FHandle >= 0) {
        ::close(static_cast<int>(FHandle));
        FHandle = -1;
    }
}

std::int64_t TKeyFile::Read(std::uint8_t* buffer, std::size_t count) {
    if (FHandle < 0) {
        return -1;
    }
    for (;;) {
        const ssize_t read = ::read(static_cast<int>(FHandle), buffer, count);
        // A signal arrived before any byte was read, so the read is simply repeated.
        if (read < 0 && errno == EINTR) {
            continue;
        }
        return read;
    }
}

} // namespace tal::core
