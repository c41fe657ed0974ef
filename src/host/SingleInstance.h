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
    // "$XDG_RUNTIME_DIR/taljscard.lock", else a file of the user's own in /tmp.
    static std::string DefaultLockFileName();
    // The lock, or nothing when another process holds it (reason tells why it could not be had).
    static std::optional<TSingleInstance> Acquire(const std::string& path, std::string& reason);

private:
    explicit TSingleInstance(core::TFileDescriptor lock) : FLock(std::move(lock)) {}
    core::TFileDescriptor FLock; // the lock goes with the descriptor
};

inline constexpr const char* AlreadyRunningAlert = "TalJsCard est déjà lancé pour cet utilisateur";

} // namespace tal::host
