#include "service/rest/LoginThrottle.h"

#include "core/Text.h"

#include <algorithm>

namespace tal::service::rest {

std::chrono::milliseconds TLoginThrottle::Failed(const std::string& account) {
    const auto now = FNow();
    std::lock_guard lock(FLock);
    auto found = FAccounts.find(core::LowerAscii(account));
    if (found == FAccounts.end()) {
        if (FAccounts.size() >= MaxAccounts) {
            FAccounts.erase(std::min_element(
                FAccounts.begin(), FAccounts.end(),
                [](const auto& a, const auto& b) { return a.second.Last < b.second.Last; }));
        }
        found = FAccounts.emplace(core::LowerAscii(account), TFailures{}).first;
    }
    TFailures& failures = found->second;
    if (failures.Count > 0 && now - failures.Last > Memory) {
        failures.Count = 0;
    }
    failures.Count = std::min(failures.Count + 1, 16);
    failures.Last = now;
    const auto delay = FirstDelay * (1LL << (failures.Count - 1));
    return std::min<std::chrono::milliseconds>(delay, MaxDelay);
}

void TLoginThrottle::Succeeded(const std::string& account) {
    std::lock_guard lock(FLock);
    FAccounts.erase(core::LowerAscii(account));
}

} // namespace tal::service::rest
