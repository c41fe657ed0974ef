// The service query against a stand-in for systemd on a private bus of the test's own (systemd
// itself does not run in the containers the tests run in).
#include "host/ServiceManager.h"
#include "support/ChildProcess.h"

#include "core/Exception.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <unistd.h>

namespace tal::host {
namespace {

namespace fs = std::filesystem;
using testing::TChildProcess;

// Two processes stand behind each test: a private bus, and on it a program that answers as systemd
// would. They depend on each other in that order, so they start bus first and stop bus last.
class ServiceManager : public ::testing::Test {
protected:
    fs::path Folder = fs::path(::testing::TempDir()) / ("bus-" + std::to_string(::getpid()));
    std::string Address;
    std::unique_ptr<TChildProcess> Bus;
    std::unique_ptr<TChildProcess> Systemd;

    void SetUp() override {
        // Skipping in SetUp keeps the test body from running. TearDown still runs, and copes with
        // it: the pointers are null and removing a folder that is not there does nothing.
        if (::access("/usr/bin/dbus-daemon", X_OK) != 0) {
            GTEST_SKIP() << "no dbus-daemon";
        }
        fs::remove_all(Folder);
        fs::create_directories(Folder);
        Address = "unix:path=" + (Folder / "bus").string();
        // Without --nofork the daemon would put itself in the background, and the child held here
        // would no longer be the bus.
        Bus = std::make_unique<TChildProcess>(
            Folder, std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                             "--nopidfile", "--address=" + Address});
        ASSERT_TRUE(WaitFor([&] { return fs::exists(Folder / "bus"); })) << "the private bus";
        // Each unit is one argument, its name, description and state parted by bars. One is a
        // socket, to be filtered out, and one is in a state the manager has no mapping for.
        Systemd = std::make_unique<TChildProcess>(
            Folder, std::vector<std::string>{
                        FAKE_SYSTEMD, Address, "CertPropSvc.service|Certificate Propagation|active",
                        "pcscd.service|PC/SC Smart Card Daemon|inactive",
                        "pcscd.socket|PC/SC Smart Card Daemon Activation Socket|active",
                        "cups.service|CUPS Scheduler|activating",
                        "ssh.service|OpenBSD Secure Shell server|deactivating",
                        "nginx.service|A high performance web server|reloading",
                        "broken.service|Failed unit|failed",
                        "odd.service|A state systemd may add|maintenance"});
        // Polling with the call under test works because it answers false, and does not throw,
        // while nobody answers on the bus yet.
        ASSERT_TRUE(WaitFor([&] { return ServiceIsRunning("CertPropSvc", Address); }))
            << "the stand-in answers";
    }
    void TearDown() override {
        Systemd.reset();
        Bus.reset();
        fs::remove_all(Folder);
    }
    // Tries up to 100 times with 50 ms between, so about five seconds at the least before it gives
    // up, and returns as soon as the condition holds.
    static bool WaitFor(const std::function<bool()>& done) {
        for (int i = 0; i < 100; ++i) {
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

TEST_F(ServiceManager, StatesOfTheUnitsAreMappedAndOnlyServicesAreListed) {
    TServiceManager manager(Address);
    manager.SetActive(true);
    // Eight units are offered and the socket is dropped, which leaves seven. The one in the
    // unknown state is among them: it does not keep the list from being built.
    EXPECT_EQ(manager.Count(), 7) << "the socket unit is not a service";
    struct TCase {
        const char* Name;
        TServiceRunState State;
    };
    // Services are looked up without their ".service" ending. Two states share one answer: a
    // failed unit counts as stopped, just as an inactive one does.
    const TCase cases[] = {{"CertPropSvc", svRunning},   {"pcscd", svStopped},
                           {"cups", svStartPending},     {"ssh", svStopPending},
                           {"nginx", svContinuePending}, {"broken", svStopped}};
    for (const TCase& c : cases) {
        EXPECT_EQ(manager.ServiceByName(c.Name).State(), c.State) << c.Name;
    }
    EXPECT_EQ(manager.ServiceByName("certpropsvc").DisplayName(), "Certificate Propagation")
        << "names compare without regard to case";
    // The state is translated when it is asked for, so the exception comes from here and not from
    // SetActive above.
    try {
        (void)manager.ServiceByName("odd").State();
        ADD_FAILURE() << "a state outside the table";
    } catch (const core::Exception& e) {
        EXPECT_STREQ(e.what(), "Service State unknown");
    }
    try {
        (void)manager.ServiceByName("Certificate Propagation");
        ADD_FAILURE() << "display names are not searched";
    } catch (const core::Exception& e) {
        EXPECT_STREQ(e.what(), "Service not found");
    }
}

TEST_F(ServiceManager, TheChecksAnswerAndFailuresAnswerFalse) {
    EXPECT_TRUE(ServiceIsRunning("CertPropSvc", Address));
    EXPECT_FALSE(ServiceIsRunning("pcscd", Address)) << "stopped";
    EXPECT_FALSE(ServiceIsRunning("absent", Address)) << "not found";
    // No bus listens at this path. The check hides the failure as a plain false, while the manager
    // at the end of this test throws for the same address.
    EXPECT_FALSE(ServiceIsRunning("CertPropSvc", "unix:path=" + (Folder / "nobus").string()))
        << "no service manager";

    TServiceManager manager(Address);
    EXPECT_FALSE(manager.Active());
    manager.SetActive(false); // nothing to do
    // The list can be built only while the manager is active; an inactive one throws rather than
    // connect by itself.
    EXPECT_THROW(manager.BuildServicesList(), core::Exception);
    manager.SetActive(true);
    manager.SetActive(true); // nothing to do
    EXPECT_TRUE(manager.Active());
    manager.SetActive(false);
    // Going inactive empties the list, so no services from the earlier connection stay behind.
    EXPECT_EQ(manager.Count(), 0);
    TServiceManager unreachable("unix:path=" + (Folder / "nobus").string());
    EXPECT_THROW(unreachable.SetActive(true), core::Exception);
    // A failed activation must leave the manager inactive, or a caller that catches the exception
    // would take it for connected.
    EXPECT_FALSE(unreachable.Active());
}

} // namespace
} // namespace tal::host
