/*
 * Keeps the open sessions in one map, guarded by one lock that the public methods take and the
 * private helpers expect to be held. A login first makes room, then gets an id and a key; each
 * later request finds its session by id, proves itself with that key and so renews the deadline.
 * Expired sessions leave the map during signature checks, or when a login finds a cap reached.
 */
#include "service/rest/SessionTable.h"

#include "core/Crypto.h"
#include "core/Text.h"
#include "service/rest/SessionCrypto.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace tal::service::rest {

namespace {

std::string RandomUpperHex(std::size_t bytes) {
    std::vector<std::uint8_t> random(bytes);
    core::FillRandom(random);
    return core::HexOfBytes(random.data(), random.size());
}

} // namespace

TSessionTable::TSessionTable(TClock now, std::size_t maxSessions)
    : FNow(std::move(now)), FMaxSessions(maxSessions) {
    std::uint8_t random[4];
    core::FillRandom(random);
    // The mask keeps the first id below 0x40000000, well short of the point where NewSessionId
    // wraps.
    FSessionCounter =
        (static_cast<std::uint32_t>(random[0]) << 24 | static_cast<std::uint32_t>(random[1]) << 16 |
         static_cast<std::uint32_t>(random[2]) << 8 | random[3]) &
        0x3FFFFFFFu;
}

std::optional<std::string> TSessionTable::Open(TWebSession session,
                                               const std::string& passwordHashHexa) {
    std::lock_guard lock(FLock);
    if (!MakeRoomForASession(session.LogonName)) {
        return std::nullopt;
    }
    session.Id = NewSessionId();
    const std::string result = std::to_string(session.Id) + "+" + RandomUpperHex(32);
    // The key covers the complete result text, so the client must derive its own from exactly what
    // is returned here.
    session.Key = SessionKey(result, passwordHashHexa);
    session.Deadline = FNow() + session.Timeout;
    session.LastUse = ++FUseCounter;
    session.LastUsed = FNow();
    FSessions[session.Id] = session;
    return result;
}

void TSessionTable::Close(std::uint32_t id) {
    std::lock_guard lock(FLock);
    FSessions.erase(id);
}

// May include sessions past their deadline that no purge has reached yet.
std::size_t TSessionTable::Count() {
    std::lock_guard lock(FLock);
    return FSessions.size();
}

std::uint32_t TSessionTable::NewSessionId() {
    for (;;) {
        // Ids stay positive as signed 32-bit numbers: after 0x7FFFFFFE the count goes on at 10.
        // Ids still open are skipped, so a wrap cannot replace a live session.
        FSessionCounter = FSessionCounter >= 0x7FFFFFFEu ? 10 : FSessionCounter + 1;
        if (FSessionCounter >= 2 && FSessions.count(FSessionCounter) == 0) {
            return FSessionCounter;
        }
    }
}

// Limits the walk over the whole map to once a second, as it is called for every signature check.
// CheckSignature does not compare deadlines itself; it relies on this removal.
void TSessionTable::PurgeExpiredSessions() {
    const auto now = FNow();
    if (now - FLastPurge < std::chrono::seconds(1)) {
        return;
    }
    FLastPurge = now;
    DropExpired(now);
}

void TSessionTable::DropExpired(std::chrono::steady_clock::time_point now) {
    for (auto it = FSessions.begin(); it != FSessions.end();) {
        // erase returns the following element; the erased iterator must not be advanced.
        it = it->second.Deadline < now ? FSessions.erase(it) : std::next(it);
    }
}

// With a maximum of 10, an account may hold 5: its sixth login must displace one of its own
// sessions, even when the table has space.
bool TSessionTable::MakeRoomForASession(const std::string& logonName) {
    const auto now = FNow();
    const auto ofAccount = [&logonName](const auto& entry) {
        return entry.second.LogonName == logonName;
    };
    const auto accountFull = [&] {
        return static_cast<std::size_t>(
                   std::count_if(FSessions.begin(), FSessions.end(), ofAccount)) >= MaxPerAccount();
    };
    const auto full = [&] { return FSessions.size() >= FMaxSessions || accountFull(); };
    if (!full()) {
        return true;
    }
    // Done without the once-a-second limit, so that no live session is given up while an expired
    // one takes space.
    DropExpired(now);
    while (full()) {
        // The least recently used among those that count against the cap reached: the
        // account's own when the account is at its cap, else any.
        const bool onlyTheAccounts = accountFull();
        auto oldest = FSessions.end();
        for (auto it = FSessions.begin(); it != FSessions.end(); ++it) {
            if ((!onlyTheAccounts || ofAccount(*it)) &&
                (oldest == FSessions.end() || it->second.LastUse < oldest->second.LastUse)) {
                oldest = it;
            }
        }
        // The candidate with the lowest use number was also used longest ago, so if it is too
        // recent, the others are as well. No candidate at all means a maximum of 0.
        if (oldest == FSessions.end() || now - oldest->second.LastUsed < RecentUse) {
            return false;
        }
        FSessions.erase(oldest);
    }
    return true;
}

std::optional<TWebSession> TSessionTable::CheckSignature(const std::string& target) {
    const std::optional<TSessionSignature> signature = FindSessionSignature(target);
    std::lock_guard lock(FLock);
    PurgeExpiredSessions();
    if (!signature) {
        return std::nullopt;
    }
    const auto found = FSessions.find(signature->SessionId);
    if (found == FSessions.end()) {
        return std::nullopt;
    }
    TWebSession& session = found->second;
    // Only a request the session's key signed moves its deadline: anyone can name its id.
    if (!TimestampAccepted(session.LastTimestamp, signature->Timestamp) ||
        UrlSignature(session.Key, signature->TimestampText, signature->SignedText) !=
            signature->Signature) {
        return std::nullopt;
    }
    session.Deadline = FNow() + session.Timeout;
    // An accepted request may be slightly older than the newest. After 100, a request at 90 leaves
    // 100 in place; storing 90 would let the bound slide from 80 down to 70.
    session.LastTimestamp = std::max(session.LastTimestamp, signature->Timestamp);
    session.LastUse = ++FUseCounter;
    session.LastUsed = FNow();
    // Returns a copy, which stays valid after the lock is released and the session is closed.
    return session;
}

} // namespace tal::service::rest
