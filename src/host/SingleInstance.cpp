#include "host/SingleInstance.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tal::host {

std::string TSingleInstance::DefaultLockFileName() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0') {
        return std::string(runtime) + "/taljscard.lock";
    }
    return "/tmp/taljscard-" + std::to_string(::getuid()) + ".lock";
}

std::optional<TSingleInstance> TSingleInstance::Acquire(const std::string& path,
                                                        std::string& reason) {
    // Not through a link: in /tmp another user could plant one.
    core::TFileDescriptor lock(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) {
        reason = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
        reason = errno == EWOULDBLOCK ? AlreadyRunningAlert : path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    return TSingleInstance(std::move(lock));
}

} // namespace tal::host
