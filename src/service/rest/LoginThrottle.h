// Slows password guessing down without changing any answer: after a wrong password an account's
// password is not checked again for a while (a quarter second, doubling up to a few seconds);
// attempts meanwhile are refused at once without a check, so that an account's password is
// checked at most once per period. Each page has its own budgets: a browser cannot forge the
// Origin header a page's request carries, so the failures of one origin close an account to that
// origin only, and a page that knows the password still gets in while another page guesses.
// Clients that send no origin share one budget. Across the accounts of one origin at most a few
// wrong passwords a second are checked, and across the origins that have not yet opened a session
// on that account a few more; names that are no account have their own bound, so that made-up
// names cannot close the real accounts. A success, or a quiet spell without failures, forgets an
// account's failures. No refusal is held back: a held answer would keep its connection open.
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
    using TTime = std::chrono::steady_clock::time_point;

    static constexpr std::chrono::milliseconds FirstDelay{250};
    static constexpr std::chrono::milliseconds MaxDelay{4000};
    // Failures older than this no longer count: a user who mistyped yesterday waits nothing.
    static constexpr std::chrono::minutes Memory{15};
    // How long an origin that opened a session on an account stays known to it.
    static constexpr std::chrono::hours Trust{24};
    // Accounts tried are remembered up to this many (the oldest go first), so that guessing with
    // ever new names or origins cannot grow the table without end.
    static constexpr std::size_t MaxAccounts = 4096;
    // Wrong passwords checked per second, at most: on the accounts of one origin, and on names
    // that are no account.
    static constexpr std::size_t MaxFailuresPerSecond = 20;
    // Wrong passwords checked on the accounts from origins that never opened a session there,
    // all together, per window: a guesser with many origins is no faster than a few, and the
    // first failures of a few guessers do not fill it at once.
    static constexpr std::size_t MaxStrangerFailuresPerWindow = 40;
    static constexpr std::chrono::seconds StrangerWindow{10};
    // An origin that opened a session on an account (the company's own page) is not closed
    // after a failure there: its wrong passwords (a stale tab's old one) are checked at most this
    // many a second on average, a few at once, so that the page that knows the password is
    // never refused unchecked for another client's mistake. A spoofed origin (a local program
    // may send any) gains no more than the strangers' bound allows already.
    static constexpr double TrustedFailuresPerSecond = 2;
    static constexpr double TrustedFailureBurst = 4;

    // The parts of a login that the budgets go by.
    struct TAttempt {
        std::string Origin;  // the request's Origin header; empty when it has none
        std::string Account; // a known account by its row ("#3"), else the name asked
        bool Known = false;  // whether the name is an account
    };

    explicit TLoginThrottle(TClock now) : FNow(std::move(now)) {}

    // Whether the account's password may be checked now; when it may, the account is closed to
    // other checks from that origin until Failed or Succeeded says how the check went.
    bool BeginCheck(const TAttempt& attempt);
    void Failed(const TAttempt& attempt);
    void Succeeded(const TAttempt& attempt);

    // The number of entries kept, and their bytes (keys), for the tests of the bounds.
    std::size_t Entries() const;
    std::size_t KeyBytes() const;

private:
    struct TFailures {
        int Count = 0;
        TTime Last;
        TTime ClosedUntil;
        TTime TrustedUntil; // a session was opened from this origin on this account
        double Allowance = TrustedFailureBurst; // wrong passwords it may still have checked
        TTime AllowanceAt;                       // when Allowance was last brought up to date
    };
    // Recent wrong passwords of one bound, the oldest first.
    struct TRecent {
        std::deque<TTime> Times;
        bool Full(TTime now, std::size_t bound = MaxFailuresPerSecond,
                  std::chrono::seconds window = std::chrono::seconds(1));
    };
    static std::string Key(const TAttempt& attempt);
    TFailures& Entry(const std::string& key, TTime now); // FLock held
    TRecent& OriginFailures(const std::string& origin); // FLock held

    TClock FNow;
    mutable std::mutex FLock;
    std::map<std::string, TFailures> FAccounts;
    std::map<std::string, TRecent> FOriginFailures; // by origin, known accounts only
    TRecent FStrangerFailures;                      // known accounts, untrusted origins
    TRecent FUnknownNameFailures;
};

} // namespace tal::service::rest
