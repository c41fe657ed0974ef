/*
 * Takes a non-blocking exclusive flock on a file and hands back an object that owns the open
 * descriptor, so the lock lasts as long as that object. DefaultLockFileName gives the usual path.
 * Acquire checks the folder only for a path inside PrivateFolder, then opens the file and locks
 * it.
 */
#include "host/SingleInstance.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tal::host {

std::string TSingleInstance::DefaultLockFileName() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0') {
        return std::string(runtime) + "/taljscard.lock";
    }
    return PrivateFolder() + "/taljscard.lock";
}

std::string TSingleInstance::PrivateFolder() {
    return "/tmp/taljscard-" + std::to_string(::getuid());
}

bool TSingleInstance::EnsurePrivateFolder(const std::string& folder, std::string& reason) {
    // EEXIST is no failure here: whatever already has the name goes through the checks below.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        reason = folder + ": " + std::strerror(errno);
        return false;
    }
    // lstat: a link planted in its place is not the folder.
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) {
        reason = folder + ": " + std::strerror(errno);
        return false;
    }
    // 077 covers the group and other bits: 0700 passes, while 0750 leaves 050 and is refused.
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::getuid() || (status.st_mode & 077) != 0) {
        reason = folder + " is not a folder of this user's own (mode 0700)";
        return false;
    }
    return true;
}

std::optional<TSingleInstance> TSingleInstance::Acquire(const std::string& path,
                                                        std::string& reason) {
    const std::string privateFolder = PrivateFolder();
    // A prefix test; the added slash keeps the folder of user 1000 from matching that of user
    // 10001.
    if (path.rfind(privateFolder + "/", 0) == 0 && !EnsurePrivateFolder(privateFolder, reason)) {
        return std::nullopt;
    }
    // Not through a link: in /tmp another user could plant one.
    core::TFileDescriptor lock(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) {
        reason = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // LOCK_NB answers EWOULDBLOCK at once instead of waiting for the holder to end.
    if (::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
        reason = errno == EWOULDBLOCK ? AlreadyRunningAlert : path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    return TSingleInstance(std::move(lock));
}

} // namespace tal::host
