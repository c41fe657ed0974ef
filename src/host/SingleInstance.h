// One running program per user: an advisory lock on a file of the user's runtime folder, held
// as long as the program runs and released by the system however the program ends.
#pragma once

#include "core/FileDescriptor.h"

#include <optional>
#include <string>
#include <utility>

namespace tal::host {

class TSingleInstance {
public:
    // "$XDG_RUNTIME_DIR/taljscard.lock", else "taljscard.lock" in PrivateFolder().
    static std::string DefaultLockFileName();
    // "/tmp/taljscard-UID": without a runtime folder, the lock lives in a folder of the user's
    // own, since another user could create a lock file of a known name in /tmp first.
    static std::string PrivateFolder();
    // Makes the folder (0700) when it is missing; false, with the reason, when it is not a real
    // folder of this user that nobody else may enter.
    static bool EnsurePrivateFolder(const std::string& folder, std::string& reason);
    // The lock, or nothing when another process holds it (reason tells why it could not be had).
    // A lock in PrivateFolder() is taken only once that folder is made sure of.
    static std::optional<TSingleInstance> Acquire(const std::string& path, std::string& reason);

private:
    explicit TSingleInstance(core::TFileDescriptor lock) : FLock(std::move(lock)) {}
    core::TFileDescriptor FLock; // the lock goes with the descriptor
};

inline constexpr const char* AlreadyRunningAlert = "TalJsCard est déjà lancé pour cet utilisateur";

} // namespace tal::host
