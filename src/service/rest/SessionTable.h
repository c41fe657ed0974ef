// The open web sessions: their ids and keys, deadlines moved by each use, the signature check of
// every signed URL, logout, and caps on how many are open, in all and per account: at a cap
// expired sessions go first, then the least recently used one if it has not been used for a few
// minutes; a session in use is never dropped for a newer one, whose login is refused instead.
// Safe to use from many threads at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tal::service::rest {

struct TWebSession {
    std::uint32_t Id = 0;
    std::string LogonName;
    std::int64_t GroupId = 0;
    bool MayCallServices = false;
    std::uint32_t Key = 0;
    std::uint32_t LastTimestamp = 0;
    std::chrono::minutes Timeout{60};
    std::chrono::steady_clock::time_point Deadline;
    std::uint64_t LastUse = 0; // order of use, for dropping the least recently used
    std::chrono::steady_clock::time_point LastUsed;
};

class TSessionTable {
public:
    using TClock = std::function<std::chrono::steady_clock::time_point()>;

    // Sessions of one account at most: half the table, so that one account's logins always
    // leave room for the others (an office may share one account among many pages).
    std::size_t MaxPerAccount() const { return std::max<std::size_t>(1, FMaxSessions / 2); }
    // A session used more recently than this is never dropped to make room.
    static constexpr std::chrono::minutes RecentUse{5};

    // Throws std::runtime_error when the system has no random bytes for the first id.
    TSessionTable(TClock now, std::size_t maxSessions);

    // Opens a session for a proven login (Id, Key, Deadline and LastUse are filled here) and
    // answers the login's "result" text: the id, "+", and the random private salt of its key;
    // nothing when there is no room that a session not in use could give.
    std::optional<std::string> Open(TWebSession session, const std::string& passwordHashHexa);
    // The session of a correctly signed target, its deadline moved; none otherwise.
    std::optional<TWebSession> CheckSignature(const std::string& target);
    void Close(std::uint32_t id);
    std::size_t Count();

private:
    std::uint32_t NewSessionId(); // FLock held
    void PurgeExpiredSessions();  // FLock held, at most once a second
    void DropExpired(std::chrono::steady_clock::time_point now); // FLock held
    // Drops what must go for one more session of the account; false when there is no room.
    bool MakeRoomForASession(const std::string& logonName); // FLock held

    TClock FNow;
    std::size_t FMaxSessions;
    std::mutex FLock;
    std::map<std::uint32_t, TWebSession> FSessions;
    std::uint32_t FSessionCounter = 0;
    std::chrono::steady_clock::time_point FLastPurge;
    std::uint64_t FUseCounter = 0;
};

} // namespace tal::service::rest
