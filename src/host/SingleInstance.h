// One running program per user: an advisory lock on a file of the user's runtime folder, held
// as long as the program runs and released by the system however the program ends.
#pragma once

#include <optional>
#include <string>

namespace tal::host {

class TSingleInstance {
public:
    // "$XDG_RUNTIME_DIR/taljscard.lock", else a file of the user's own in /tmp.
    static std::string DefaultLockFileName();
    // The lock, or nothing when another process holds it (reason tells why it could not be had).
    static std::optional<TSingleInstance> Acquire(const std::string& path, std::string& reason);

    ~TSingleInstance();
    TSingleInstance(TSingleInstance&& other) noexcept;
    TSingleInstance& operator=(TSingleInstance&&) = delete;
    TSingleInstance(const TSingleInstance&) = delete;
    TSingleInstance& operator=(const TSingleInstance&) = delete;

private:
    explicit TSingleInstance(int descriptor) : FDescriptor(descriptor) {}
    int FDescriptor = -1;
};

inline constexpr const char* AlreadyRunningAlert =
    "TalJsCard est déjà lancé pour cet utilisateur";

} // namespace tal::host
