// Slows password guessing down without changing any answer: after a wrong password an account's
// password is not checked again for a while (a quarter second, doubling up to a few seconds);
// attempts meanwhile, whoever makes them and however they spell the account, are refused at once
// without a check, so that an account's password is checked at most once per period. Across all
// accounts at most a few wrong passwords a second are checked. A success, or a quiet spell
// without failures, forgets an account's failures. No refusal is held back: a held answer would
// keep its connection open.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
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
    // Accounts tried are remembered up to this many (the oldest go first), so that guessing with
    // ever new names cannot grow the table without end.
    static constexpr std::size_t MaxAccounts = 4096;
    // Wrong passwords checked per second across all accounts, at most.
    static constexpr std::size_t MaxFailuresPerSecond = 20;

    explicit TLoginThrottle(TClock now) : FNow(std::move(now)) {}

    // Whether the account's password may be checked now; when it may, the account is closed to
    // other checks until Failed or Succeeded says how the check went. The account is what the
    // login names (a known account by its row, an unknown name by itself without regard to
    // case, so that refusals tell nothing about which names exist).
    bool BeginCheck(const std::string& account);
    void Failed(const std::string& account);
    void Succeeded(const std::string& account);

private:
    struct TFailures {
        int Count = 0;
        std::chrono::steady_clock::time_point Last;
        std::chrono::steady_clock::time_point ClosedUntil;
    };
    TFailures& Entry(const std::string& account); // FLock held

    TClock FNow;
    std::mutex FLock;
    std::map<std::string, TFailures> FAccounts;
    std::deque<std::chrono::steady_clock::time_point> FRecentFailures;
};

} // namespace tal::service::rest
