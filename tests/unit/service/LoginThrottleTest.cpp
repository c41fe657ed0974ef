// The login budgets measured from both sides at once on a simulated clock: how often guessers'
// passwords get checked, and how often the page that knows the password gets in meanwhile.
#include "service/rest/LoginThrottle.h"

#include <gtest/gtest.h>

#include <iostream>

#include <string>
#include <vector>

namespace tal::service::rest {
namespace {

using namespace std::chrono_literals;
using TAttempt = TLoginThrottle::TAttempt;

struct TSimulation {
    std::chrono::steady_clock::time_point Now = std::chrono::steady_clock::now();
    TLoginThrottle Throttle{[this] { return Now; }};
    int GuessesChecked = 0;
    int PageLogins = 0;
    int PageOpened = 0;

    void Guess(const TAttempt& attempt) {
        if (Throttle.BeginCheck(attempt)) {
            if (attempt.Known) {
                ++GuessesChecked;
            }
            Throttle.Failed(attempt);
        }
    }
    void PageLogin(const TAttempt& attempt) {
        ++PageLogins;
        if (Throttle.BeginCheck(attempt)) {
            ++PageOpened;
            Throttle.Succeeded(attempt);
        }
    }
};

const std::string PageOrigin = "https://transport.example";

// Guessers without an origin (plain GETs of an image), from a page of their own and from many
// origins, and made-up names, all as fast as a page can send: the real page, which knows the
// password, gets in each time it asks, while the account's password is checked for the guessers
// at most a few times a second in all.
TEST(LoginThrottle, ThePageThatKnowsThePasswordGetsInWhileOthersGuess) {
    struct TCase {
        const char* Name;
        bool PageLoggedInBefore;
        int GuesserOrigins; // besides the one without an origin
        double MaxGuessesPerSecond;
    };
    const TCase cases[] = {
        {"one guessing page and plain GETs", true, 1, 1.0},
        {"the same, the page's first login during the guessing", false, 1, 1.0},
        {"forty guessing origins", true, 40,
         double(TLoginThrottle::MaxStrangerFailuresPerWindow) /
             double(TLoginThrottle::StrangerWindow.count())},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TSimulation run;
        const TAttempt page{PageOrigin, "#1", true};
        if (c.PageLoggedInBefore) {
            run.PageLogin(page);
            run.PageLogins = run.PageOpened = 0;
        }
        constexpr int Seconds = 60;
        for (int tick = 0; tick < Seconds * 100; ++tick) { // every 10 ms
            run.Now += 10ms;
            run.Guess({"", "#1", true});
            for (int origin = 0; origin < c.GuesserOrigins; ++origin) {
                run.Guess({"https://g" + std::to_string(origin) + ".example", "#1", true});
            }
            run.Guess({"", "?nobody" + std::to_string(tick), false});
            if (tick % 150 == 75) { // the page every 1.5 s
                run.PageLogin(page);
            }
        }
        EXPECT_EQ(run.PageOpened, run.PageLogins) << "of " << run.PageLogins;
        EXPECT_EQ(run.PageLogins, 40);
        EXPECT_LE(run.GuessesChecked, c.MaxGuessesPerSecond * Seconds);
        EXPECT_GT(run.GuessesChecked, 0) << "the guessers are slowed, not the test";
        std::cout << c.Name << ": the page in " << run.PageOpened << " of " << run.PageLogins
                  << ", guesses checked " << run.GuessesChecked / double(Seconds) << "/s\n";
    }
}

// A stale tab of the company's own page keeps sending an old password, once a second, to the
// account the page uses: the page still gets in every time, and the stale tab's wrong passwords
// are checked no faster than the trusted origin's allowance. (A tab sending faster than the
// allowance refills spends it all, and then keeps the page out as a guesser would.)
TEST(LoginThrottle, AStaleTabOfThePagesOwnOriginDoesNotKeepThePageOut) {
    for (const int staleEveryMs : {1000, 700}) {
        SCOPED_TRACE(staleEveryMs);
        TSimulation run;
        const TAttempt page{PageOrigin, "#3", true};
        run.PageLogin(page); // the page has logged in before, as every working day
        run.PageLogins = run.PageOpened = 0;
        constexpr int Seconds = 60;
        for (int tick = 0; tick < Seconds * 100; ++tick) { // every 10 ms
            run.Now += 10ms;
            if (tick % (staleEveryMs / 10) == 0) {
                run.Guess(page); // the same origin and account, the old password
            }
            if (tick % 150 == 75) {
                run.PageLogin(page);
            }
        }
        EXPECT_EQ(run.PageOpened, run.PageLogins);
        EXPECT_LE(run.GuessesChecked,
                  TLoginThrottle::TrustedFailuresPerSecond * Seconds +
                      TLoginThrottle::TrustedFailureBurst);
        std::cout << "a stale tab every " << staleEveryMs << " ms: the page in " << run.PageOpened
                  << " of " << run.PageLogins << ", wrong passwords checked "
                  << run.GuessesChecked / double(Seconds) << "/s\n";
    }
    // Clients that send no origin are not trusted for a success: after one, a failure still
    // closes the account to them.
    TSimulation run;
    const TAttempt anonymous{"", "#3", true};
    run.PageLogin(anonymous);
    run.Guess(anonymous);
    EXPECT_FALSE(run.Throttle.BeginCheck(anonymous));
}

// One origin, one account: the closure after a failure doubles up to its cap whoever asks, and a
// quiet spell or a success forgets it.
TEST(LoginThrottle, OneOriginsFailuresCloseTheAccountToItAlone) {
    TSimulation run;
    const TAttempt guess{"https://g.example", "#1", true};
    const TAttempt other{"", "#1", true};
    ASSERT_TRUE(run.Throttle.BeginCheck(guess));
    run.Throttle.Failed(guess);
    EXPECT_FALSE(run.Throttle.BeginCheck(guess)) << "closed 250 ms";
    EXPECT_TRUE(run.Throttle.BeginCheck(other)) << "to that origin only";
    run.Throttle.Failed(other);
    run.Now += 250ms;
    ASSERT_TRUE(run.Throttle.BeginCheck(guess));
    run.Throttle.Failed(guess);
    run.Now += 250ms;
    EXPECT_FALSE(run.Throttle.BeginCheck(guess)) << "closed 500 ms after a second failure";
    run.Now += 250ms;
    EXPECT_TRUE(run.Throttle.BeginCheck(guess));
    run.Throttle.Succeeded(guess);
    EXPECT_TRUE(run.Throttle.BeginCheck(guess)) << "a success forgets";
}

// Names of kilobytes from any page are kept short, and the table stays bounded.
TEST(LoginThrottle, NamesAndOriginsOfAnySizeKeepTheTableSmall) {
    TSimulation run;
    for (int i = 0; i < 10000; ++i) {
        run.Now += 1s;
        run.Guess({std::string(8192, 'o') + std::to_string(i),
                   "?" + std::string(8192, 'n') + std::to_string(i), false});
    }
    EXPECT_LE(run.Throttle.Entries(), 2 * TLoginThrottle::MaxAccounts);
    EXPECT_LE(run.Throttle.KeyBytes(), 2 * TLoginThrottle::MaxAccounts * 200);
}

} // namespace
} // namespace tal::service::rest
