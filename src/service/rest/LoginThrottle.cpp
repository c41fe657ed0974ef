#include "service/rest/LoginThrottle.h"

#include <algorithm>
#include <cstdio>

namespace tal::service::rest {

namespace {

// A check in progress keeps the account closed at most this long.
constexpr std::chrono::seconds CheckInProgress{5};
// A name or origin longer than this is kept as its start and a hash: any page can send kilobytes
// of name, and each is a key here.
constexpr std::size_t KeptNameBytes = 64;

std::string Shortened(const std::string& text) {
    if (text.size() <= KeptNameBytes) {
        return text;
    }
    char hash[24];
    std::snprintf(hash, sizeof hash, "#%016zx", std::hash<std::string>{}(text));
    return text.substr(0, KeptNameBytes) + hash;
}

} // namespace

bool TLoginThrottle::TRecent::Full(TTime now, std::size_t bound, std::chrono::seconds window) {
    while (!Times.empty() && now - Times.front() >= window) {
        Times.pop_front();
    }
    return Times.size() >= bound;
}

std::string TLoginThrottle::Key(const TAttempt& attempt) {
    return Shortened(attempt.Origin) + '\n' + Shortened(attempt.Account);
}

TLoginThrottle::TFailures& TLoginThrottle::Entry(const std::string& key, TTime now) {
    auto found = FAccounts.find(key);
    if (found == FAccounts.end()) {
        if (FAccounts.size() >= MaxAccounts) {
            // The oldest entry goes, one that opened a session last of all.
            FAccounts.erase(std::min_element(
                FAccounts.begin(), FAccounts.end(), [now](const auto& a, const auto& b) {
                    const bool aTrusted = a.second.TrustedUntil > now;
                    const bool bTrusted = b.second.TrustedUntil > now;
                    return aTrusted != bTrusted ? bTrusted : a.second.Last < b.second.Last;
                }));
        }
        found = FAccounts.emplace(key, TFailures{}).first;
    }
    return found->second;
}

TLoginThrottle::TRecent& TLoginThrottle::OriginFailures(const std::string& origin) {
    const std::string key = Shortened(origin);
    auto found = FOriginFailures.find(key);
    if (found == FOriginFailures.end()) {
        if (FOriginFailures.size() >= MaxAccounts) {
            FOriginFailures.erase(std::min_element(
                FOriginFailures.begin(), FOriginFailures.end(), [](const auto& a, const auto& b) {
                    return (a.second.Times.empty() ? TTime() : a.second.Times.back()) <
                           (b.second.Times.empty() ? TTime() : b.second.Times.back());
                }));
        }
        found = FOriginFailures.emplace(key, TRecent{}).first;
    }
    return found->second;
}

bool TLoginThrottle::BeginCheck(const TAttempt& attempt) {
    const auto now = FNow();
    std::lock_guard lock(FLock);
    if (!attempt.Known) {
        if (FUnknownNameFailures.Full(now)) {
            return false;
        }
    }
    TFailures& failures = Entry(Key(attempt), now);
    const bool trusted = failures.TrustedUntil > now;
    if (attempt.Known &&
        (OriginFailures(attempt.Origin).Full(now) ||
         (!trusted && FStrangerFailures.Full(now, MaxStrangerFailuresPerWindow, StrangerWindow)))) {
        return false;
    }
    if (now < failures.ClosedUntil) {
        return false;
    }
    if (trusted) {
        const std::chrono::duration<double> since = now - failures.AllowanceAt;
        failures.Allowance = std::min(TrustedFailureBurst,
                                      failures.Allowance + since.count() * TrustedFailuresPerSecond);
        failures.AllowanceAt = now;
        if (failures.Allowance < 1) {
            return false;
        }
        failures.Last = now;
        return true; // not closed: the page's own logins run beside a stale tab's
    }
    failures.ClosedUntil = now + CheckInProgress;
    failures.Last = now;
    return true;
}

void TLoginThrottle::Failed(const TAttempt& attempt) {
    const auto now = FNow();
    std::lock_guard lock(FLock);
    TFailures& failures = Entry(Key(attempt), now);
    const bool trusted = failures.TrustedUntil > now;
    if (!attempt.Known) {
        FUnknownNameFailures.Times.push_back(now);
    } else {
        OriginFailures(attempt.Origin).Times.push_back(now);
        if (!trusted) {
            FStrangerFailures.Times.push_back(now);
        }
    }
    if (trusted) {
        failures.Allowance -= 1;
        failures.Last = now;
        return;
    }
    if (failures.Count > 0 && now - failures.Last > Memory) {
        failures.Count = 0;
    }
    failures.Count = std::min(failures.Count + 1, 16);
    failures.Last = now;
    const auto delay =
        std::min<std::chrono::milliseconds>(FirstDelay * (1LL << (failures.Count - 1)), MaxDelay);
    failures.ClosedUntil = now + delay;
}

void TLoginThrottle::Succeeded(const TAttempt& attempt) {
    const auto now = FNow();
    std::lock_guard lock(FLock);
    TFailures& entry = Entry(Key(attempt), now);
    const bool trusted = entry.TrustedUntil > now;
    TFailures renewed;
    renewed.Last = now;
    // Only an origin a browser vouches for is trusted: clients that send none are anyone.
    renewed.TrustedUntil = attempt.Origin.empty() ? TTime() : now + Trust;
    // A success does not refill what the origin's failures spent: a guesser that also knows the
    // password gains nothing by mixing it in.
    renewed.Allowance = trusted ? entry.Allowance : TrustedFailureBurst;
    renewed.AllowanceAt = trusted ? entry.AllowanceAt : now;
    entry = renewed;
}

std::size_t TLoginThrottle::Entries() const {
    std::lock_guard lock(FLock);
    return FAccounts.size() + FOriginFailures.size();
}

std::size_t TLoginThrottle::KeyBytes() const {
    std::lock_guard lock(FLock);
    std::size_t bytes = 0;
    for (const auto& [key, entry] : FAccounts) {
        bytes += key.size();
    }
    for (const auto& [key, entry] : FOriginFailures) {
        bytes += key.size();
    }
    return bytes;
}

} // namespace tal::service::rest
