// Slows password guessing down without changing any answer: each failed login of an account is
// answered later than the one before (doubling from a quarter second up to a cap of a few
// seconds); a success, or a quiet spell without failures, forgets them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace tal::service::rest {

class TLoginThrottle {
public:
    using TClock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::chrono::milliseconds FirstDelay{250};
    static constexpr std::chrono::milliseconds MaxDelay{4000};
    // Failures older than this no longer count: a user who mistyped yesterday waits nothing.
    static constexpr std::chrono::minutes Memory{15};
    // Names tried are remembered up to this many (the oldest go first), so that guessing with
    // ever new names cannot grow the table without end.
    static constexpr std::size_t MaxAccounts = 4096;

    explicit TLoginThrottle(TClock now) : FNow(std::move(now)) {}

    // Records a failed login of an account (its name without regard to case, known or not, so
    // that the delay tells nothing about which names exist); answers how long its refusal waits.
    std::chrono::milliseconds Failed(const std::string& account);
    void Succeeded(const std::string& account);

private:
    struct TFailures {
        int Count = 0;
        std::chrono::steady_clock::time_point Last;
    };

    TClock FNow;
    std::mutex FLock;
    std::map<std::string, TFailures> FAccounts;
};

} // namespace tal::service::rest
