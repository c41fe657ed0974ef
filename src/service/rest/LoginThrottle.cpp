#include "service/rest/LoginThrottle.h"

#include <algorithm>

namespace tal::service::rest {

namespace {

// A check in progress keeps the account closed at most this long.
constexpr std::chrono::seconds CheckInProgress{5};

} // namespace

TLoginThrottle::TFailures& TLoginThrottle::Entry(const std::string& account) {
    auto found = FAccounts.find(account);
    if (found == FAccounts.end()) {
        if (FAccounts.size() >= MaxAccounts) {
            FAccounts.erase(std::min_element(
                FAccounts.begin(), FAccounts.end(),
                [](const auto& a, const auto& b) { return a.second.Last < b.second.Last; }));
        }
        found = FAccounts.emplace(account, TFailures{}).first;
    }
    return found->second;
}

bool TLoginThrottle::BeginCheck(const std::string& account) {
    const auto now = FNow();
    std::lock_guard lock(FLock);
    while (!FRecentFailures.empty() && now - FRecentFailures.front() >= std::chrono::seconds(1)) {
        FRecentFailures.pop_front();
    }
    if (FRecentFailures.size() >= MaxFailuresPerSecond) {
        return false;
    }
    TFailures& failures = Entry(account);
    if (now < failures.ClosedUntil) {
        return false;
    }
    failures.ClosedUntil = now + CheckInProgress;
    failures.Last = now;
    return true;
}

void TLoginThrottle::Failed(const std::string& account) {
    const auto now = FNow();
    std::lock_guard lock(FLock);
    FRecentFailures.push_back(now);
    TFailures& failures = Entry(account);
    if (failures.Count > 0 && now - failures.Last > Memory) {
        failures.Count = 0;
    }
    failures.Count = std::min(failures.Count + 1, 16);
    failures.Last = now;
    const auto delay =
        std::min<std::chrono::milliseconds>(FirstDelay * (1LL << (failures.Count - 1)), MaxDelay);
    failures.ClosedUntil = now + delay;
}

void TLoginThrottle::Succeeded(const std::string& account) {
    std::lock_guard lock(FLock);
    FAccounts.erase(account);
}

} // namespace tal::service::rest
