// The program's one start, run and quit sequence, run with a shell of the test's own on each
// platform: what it tells at start (a port taken, the service open to the network with the
// accounts' first password), and that it quits in order (the accounts written).
#include "host/ProgramRun.h"

#include "core/RealTimeEventLoop.h"
#include "service/rest/UserStore.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <sstream>

namespace tal::host {
namespace {

namespace fs = std::filesystem;

// A shell without a desktop: MakeFront gives null, so the program has to run with no front at all.
// Alerts are collected rather than shown, and Runs tells a program that reached its loop from one
// that gave up before it.
class TRecordingShell final : public IProgramShell {
public:
    core::IEventLoop& Loop() override { return FLoop; }
    std::unique_ptr<IDesktopFront> MakeFront() override { return nullptr; }
    void FinalAlert(const std::string& message) override { FinalAlerts.push_back(message); }
    // Runs the loop a moment, as a program's loop runs until quit is asked.
    void RunUntilQuit() override {
        // The condition never becomes true, so the time limit ends the loop and no test has to ask
        // for the quit.
        FLoop.RunUntil([] { return false; }, std::chrono::milliseconds(200),
                       std::chrono::milliseconds(20));
        ++Runs;
        // Called after the loop has turned and before control goes back to RunProgram, the one
        // point where a test can see what was told at start while none of the quit steps has been
        // taken.
        if (DuringRun) {
            DuringRun();
        }
    }

    std::vector<std::string> FinalAlerts;
    int Runs = 0;
    std::function<void()> DuringRun;

private:
    core::TRealTimeEventLoop FLoop;
};

class ProgramRun : public ::testing::Test {
protected:
    // Only the roots folder is created. The store's folder is left out, so a store found later can
    // only have been written by the program. Port 0 lets the system choose a free port, which
    // keeps tests that run side by side from colliding.
    void SetUp() override {
        std::random_device random;
        Folder = fs::temp_directory_path() / ("program-run-" + std::to_string(random()));
        fs::create_directories(Folder / "roots");
        Options.Store = (Folder / "CardService" / "test.json").string();
        Options.LogFile = (Folder / "Logfile.log").string();
        Options.RootCertificates = (Folder / "roots").string();
        Options.Addresses = {"127.0.0.1"};
        Options.Port = 0;
    }
    // The error code overload does not throw, so a file that cannot be removed does not fail a
    // test that has passed.
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(Folder, ignored);
    }
    // Seeds the accounts with the stock password, the very one the network warning looks for.
    int Run() {
        return RunProgram(Options, "test", service::rest::TUserStore::StockSeedPassword, Shell,
                          Told);
    }

    fs::path Folder;
    TProgramOptions Options;
    TRecordingShell Shell;
    std::ostringstream Told;
};

TEST_F(ProgramRun, APortTakenIsSaidAsSuchAndNothingRuns) {
    namespace net = boost::asio;
    net::io_context io;
    // Constructing the acceptor with an endpoint opens, binds and listens at once. It has to
    // outlive Run, since closing it would free the port; the number the system chose is read back
    // and given to the program.
    net::ip::tcp::acceptor holder(io, {net::ip::make_address("127.0.0.1"), 0});
    Options.Port = holder.local_endpoint().port();
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(Shell.FinalAlerts, std::vector<std::string>{PortTakenAlert(Options.Port)});
    // The alert alone would not show that the start stopped there: the loop must not have been
    // entered either.
    EXPECT_EQ(Shell.Runs, 0);
}

TEST_F(ProgramRun, AFailureToListenIsAPortTakenWhenTheSystemSaysInUseOrAccessDenied) {
    const struct {
        std::errc Code;
        bool Taken;
    } cases[] = {
        {std::errc::address_in_use, true},
        {std::errc::permission_denied, true}, // Windows's answer to an exclusive holder, Wine's
        {std::errc::address_not_available, false},
        {std::errc::invalid_argument, false},
    };
    for (const auto& c : cases) {
        // The codes are made from std::errc, so the check needs no socket and gives the same
        // answer on each platform.
        EXPECT_EQ(PortTaken(std::make_error_code(c.Code)), c.Taken)
            << std::make_error_code(c.Code).message();
    }
}

TEST_F(ProgramRun, OpenToTheNetworkWithTheFirstPasswordsItWarnsThenQuitsInOrder) {
    Options.Addresses = {"0.0.0.0"};
    // Checked from inside the run, because the warning has to be out while the service is open and
    // not only once it has quit. All three stock accounts are named, as none has had its password
    // changed.
    Shell.DuringRun = [this] {
        EXPECT_NE(Told.str().find("Attention : le service est ouvert au réseau (0.0.0.0) et ces "
                                  "comptes ont encore le mot de passe d'origine : Admin, "
                                  "Supervisor, User"),
                  std::string::npos)
            << Told.str();
        EXPECT_FALSE(fs::exists(Options.Store)) << "written at quit, not before";
    };
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Shell.Runs, 1);
    EXPECT_TRUE(Shell.FinalAlerts.empty());
    EXPECT_TRUE(fs::exists(Options.Store)) << "the seeded accounts written at quit";
}

TEST_F(ProgramRun, OnLoopbackOnlyThereIsNothingToWarnOf) {
    // The accounts have the same first password as in the test above and only the address differs,
    // so it is the address that decides on the warning.
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Told.str().find("Attention"), std::string::npos) << Told.str();
}

} // namespace
} // namespace tal::host
