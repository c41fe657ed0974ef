// The hub's word on the smart-card service, against the real pcscd stopped and started again.
#include "host/Hub.h"
#include "host/PcscDiagnosis.h"
#include "support/PcscTestSuite.h"

#include "core/ManualEventLoop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace tal::host {
namespace {

// Compares what a hub tells its view and its log with what the diagnosis functions return, while
// pcscd runs and while it is down. A hub is built on a manual loop, so posted work happens only
// when the test calls RunPending, and on a view that just collects the alerts. Both tests go
// through the same order: check the running service, skip unless the fixture owns pcscd, stop it,
// build a new hub, check again and start the service.
struct TRecordingView : IHubView {
    std::vector<std::string> Alerts;
    void ShowAlert(const std::string& message) override { Alerts.push_back(message); }
};

class HubDiagnosis : public testing::TPcscTestSuite {
protected:
    // The process id keeps two runs at the same time apart. Both tests of one run share the path,
    // so the file is removed after each: the log check of one must not find lines left by the
    // other.
    std::string LogPath =
        ::testing::TempDir() + "hub-diagnosis-" + std::to_string(::getpid()) + ".log";
    void TearDown() override { std::filesystem::remove(LogPath); }
};

TEST_F(HubDiagnosis, AServiceThatCannotBeReachedIsSaidAtStartAndOnConnect) {
    {
        core::TManualEventLoop loop;
        TRecordingView view;
        TTalJsCardHub hub(loop, view, LogPath, [] { return false; });
        hub.PostServiceConnected();
        loop.RunPending();
        EXPECT_TRUE(view.Alerts.empty()) << "the service runs with its two readers";
    }
    // Asked only now, so that the part above is checked even on a pcscd that is not ours to stop.
    if (!Pcscd->Owned()) {
        GTEST_SKIP() << "a pcscd this test did not start is running: it is left alone";
    }
    Pcscd->Stop();
    EXPECT_EQ(DiagnosePcscService(), PcscServiceAlert);
    core::TManualEventLoop loop;
    TRecordingView view;
    // Built after the stop, because the hub looks at the service while it is constructed.
    TTalJsCardHub hub(loop, view, LogPath, [] { return false; });
    hub.PostServiceConnected();
    loop.RunPending();
    // Two equal entries: the first from the constructor, the second from the posted connect. The
    // repeat is not swallowed.
    EXPECT_EQ(view.Alerts, (std::vector<std::string>{PcscServiceAlert, PcscServiceAlert}))
        << "not \"no reader\": the service itself is missing";
    Pcscd->Start();
    EXPECT_EQ(DiagnosePcscService(), "");
}

// What a page learns through its diagnosis call: the service's state, the readers it lists and
// the hub's last alert, with the service running and stopped.
TEST_F(HubDiagnosis, TheDiagnosisTellsTheStateTheReadersAndTheLastAlert) {
    const TServiceDiagnosis running = DiagnoseService();
    EXPECT_EQ(running.State, TServiceState::ssRunning);
    EXPECT_EQ(running.Readers,
              (std::vector<std::string>{"Virtual PCD 00 00", "Virtual PCD 00 01"}));
    // Without a course the download part reads "none" with verified null. The raw strings join
    // into one line, so field order and spacing count too.
    EXPECT_EQ(DiagnosisJson(running, ""),
              R"({"service":"running","readers":["Virtual PCD 00 00","Virtual PCD 00 01"],)"
              R"("lastAlert":"","download":{"state":"none","reason":"","verdict":"",)"
              R"("verified":null}})");
    const struct {
        service::TDownloadCourse Course;
        const char* Download;
    } courses[] = {
        {{service::TDownloadState::dsFailed, "carte retirée", {}, {}},
         R"({"state":"failed","reason":"carte retirée","verdict":"","verified":null})"},
        {{service::TDownloadState::dsDone, "", "Téléchargement vérifié", true},
         R"({"state":"done","reason":"","verdict":"Téléchargement vérifié","verified":true})"},
    };
    for (const auto& c : courses) {
        EXPECT_EQ(DiagnosisJson(running, "", c.Course),
                  R"({"service":"running","readers":["Virtual PCD 00 00","Virtual PCD 00 01"],)"
                  R"("lastAlert":"","download":)" +
                      std::string(c.Download) + "}");
    }
    if (!Pcscd->Owned()) {
        GTEST_SKIP() << "a pcscd this test did not start is running: it is left alone";
    }
    Pcscd->Stop();
    {
        core::TManualEventLoop loop;
        TRecordingView view;
        TTalJsCardHub hub(loop, view, LogPath, [] { return false; });
        const TServiceDiagnosis stopped = DiagnoseService();
        EXPECT_EQ(stopped.State, TServiceState::ssStopped);
        EXPECT_TRUE(stopped.Readers.empty());
        // Read before RunPending: construction alone has set it.
        EXPECT_EQ(hub.LastAlert(), PcscServiceAlert) << "said at start, in plain words";
        EXPECT_EQ(DiagnosisJson(stopped, hub.LastAlert()),
                  std::string(R"({"service":"stopped","readers":[],"lastAlert":")") +
                      PcscServiceAlert +
                      R"(","download":{"state":"none","reason":"","verdict":"","verified":null}})");
        loop.RunPending(); // the lines posted to the log
    }
    // The log has what an administrator runs beside the alert's words.
    std::ifstream log(LogPath);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string logged((std::istreambuf_iterator<char>(log)),
                             std::istreambuf_iterator<char>());
    EXPECT_NE(logged.find(std::string(PcscServiceAlert) + " (" + PcscServiceRemedy + ")"),
              std::string::npos)
        << logged;
    Pcscd->Start();
}

} // namespace
} // namespace tal::host
