// The open web sessions: their ids and keys, deadlines moved by each use, the signature check of
// every signed URL, logout, and a cap on how many are open (expired ones go first, then the
// least recently used). Safe to use from many threads at once.
#pragma once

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
};

class TSessionTable {
public:
    using TClock = std::function<std::chrono::steady_clock::time_point()>;

    // Throws std::runtime_error when the system has no random bytes for the first id.
    TSessionTable(TClock now, std::size_t maxSessions);

    // Opens a session for a proven login (Id, Key, Deadline and LastUse are filled here) and
    // answers the login's "result" text: the id, "+", and the random private salt of its key.
    std::string Open(TWebSession session, const std::string& passwordHashHexa);
    // The session of a correctly signed target, its deadline moved; none otherwise.
    std::optional<TWebSession> CheckSignature(const std::string& target);
    void Close(std::uint32_t id);
    std::size_t Count();

private:
    std::uint32_t NewSessionId(); // FLock held
    void PurgeExpiredSessions();  // FLock held, at most once a second
    void MakeRoomForASession();   // FLock held

    TClock FNow;
    std::size_t FMaxSessions;
    std::mutex FLock;
    std::map<std::uint32_t, TWebSession> FSessions;
    std::uint32_t FSessionCounter = 0;
    std::chrono::steady_clock::time_point FLastPurge;
    std::uint64_t FUseCounter = 0;
};

} // namespace tal::service::rest
