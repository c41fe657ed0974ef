// The tray icon and the alerts on a small real desktop: an X server, a tray host and a
// notification service (tests/desktop/with-desktop.sh makes it and records every Notify call
// into the file named by TAL_NOTIFY_LOG). Screenshots go into the build folder.
#include "host/Hub.h"
#include "host/widgets/TalJsCardForm.h"
#include "support/ChildProcess.h"
#include "support/QtTestApplication.h"
#include "support/TakenPort.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>

namespace tal::host {
namespace {

namespace fs = std::filesystem;

[[maybe_unused]] ::testing::Environment* const QtApplication =
    ::testing::AddGlobalTestEnvironment(new tal::testing::TQtTestApplication);

bool ProcessUntil(const std::function<bool()>& condition, int timeoutMs = 10000) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition() && elapsed.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return condition();
}

// What the notification service was asked, as dbus-monitor wrote it.
std::string NotifyLog() {
    const char* path = std::getenv("TAL_NOTIFY_LOG");
    std::ifstream in(path != nullptr ? path : "");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Notified(const std::string& text) {
    return NotifyLog().find(text) != std::string::npos;
}

std::string BuildPath(const std::string& name) {
    return std::string(TAL_BUILD_DIR) + "/" + name;
}

bool IconEmbedded(TFormTalJsCard& form) {
    return ProcessUntil([&] {
        return QSystemTrayIcon::isSystemTrayAvailable() && !form.TrayIcon().geometry().isEmpty();
    });
}

// Where the icon is once the tray host has done placing it: the host embeds the icon, then may
// move or resize it as it lays its icons out, and a click aimed before then can miss.
QPoint SettledIconCenter(TFormTalJsCard& form) {
    QRect last = form.TrayIcon().geometry();
    QElapsedTimer unchanged;
    unchanged.start();
    ProcessUntil([&] {
        const QRect now = form.TrayIcon().geometry();
        if (now != last) {
            last = now;
            unchanged.restart();
        }
        return unchanged.elapsed() >= 500;
    });
    return last.center();
}

struct DesktopTray : ::testing::Test {
    void SetUp() override {
        ASSERT_NE(std::getenv("TAL_NOTIFY_LOG"), nullptr) << "run through with-desktop.sh";
    }
};

TEST_F(DesktopTray, TheIconIsEmbeddedAndAnAlertReachesTheNotificationService) {
    TFormTalJsCard form(TFormSettings{"1.1.1"});
    std::vector<std::string> undelivered;
    form.SetLastResort([&](const std::string& message) { undelivered.push_back(message); });
    ASSERT_TRUE(IconEmbedded(form)) << "the tray host embedded the icon";

    const std::string alert = std::string(NoReaderAlert) + "\r\n" + CertServiceAlert;
    form.ShowAlert(alert);
    EXPECT_TRUE(ProcessUntil([] { return Notified("string \"Aucun lecteur de carte connecté !"); }))
        << NotifyLog();
    const std::string log = NotifyLog();
    EXPECT_NE(log.find("string \"Lecture de carte KORVANE\""), std::string::npos) << log;
    EXPECT_NE(log.find("Le service de propagation de certificat est actif !\""), std::string::npos)
        << log;
    EXPECT_NE(log.find("int32 3500"), std::string::npos) << log;
    EXPECT_NE(log.find("string \"TalJsCard\""), std::string::npos) << log;
    EXPECT_TRUE(undelivered.empty()) << "the notification service took it";

    // The first show hides itself; "A propos" brings the window back for the screenshots.
    form.show();
    EXPECT_TRUE(ProcessUntil([&] { return !form.isVisible(); }));
    form.APropos().trigger();
    ProcessUntil([] { return false; }, 700); // let the server draw it
    ASSERT_TRUE(form.isVisible());
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    EXPECT_TRUE(screen->grabWindow(0).save(QString::fromStdString(BuildPath("desktop-xvfb.png"))));
    EXPECT_TRUE(form.grab().save(QString::fromStdString(BuildPath("about-window-xvfb.png"))));
    const QRect tray = form.TrayIcon().geometry().adjusted(-40, -4, 4, 4);
    EXPECT_TRUE(screen->grabWindow(0, tray.x(), tray.y(), tray.width(), tray.height())
                    .save(QString::fromStdString(BuildPath("tray-xvfb.png"))));
}

// While a card is read the icon says so (its tooltip, and a mark on its picture); a failed
// download's alert stays until the user closes it (critical, without expiry), where the others
// go after a few seconds.
TEST_F(DesktopTray, TheIconSaysACardIsReadAndAFailureAlertStays) {
    TFormTalJsCard form(TFormSettings{"1.1.1"});
    ASSERT_TRUE(IconEmbedded(form)) << "the tray host embedded the icon";
    const auto picture = [&form] { return form.TrayIcon().icon().pixmap(32).toImage(); };
    const QImage plain = picture();
    form.ShowReading(true);
    EXPECT_EQ(form.TrayIcon().toolTip().toStdString(), ReadingToolTip);
    EXPECT_NE(picture(), plain);
    form.ShowReading(false);
    EXPECT_EQ(form.TrayIcon().toolTip().toStdString(), "TalJsCard");
    EXPECT_EQ(picture(), plain);

    const std::string failure = "Échec de la lecture de la carte : retirez-la et réinsérez-la "
                                "(carte retirée avant la fin de la lecture)";
    form.ShowLastingAlert(failure);
    ASSERT_TRUE(ProcessUntil([] { return Notified("carte retirée avant la fin de la lecture"); }))
        << NotifyLog();
    // dbus-monitor writes the call's arguments in order: the body, the actions, the hints (the
    // urgency a byte), the expiry.
    const std::string log = NotifyLog();
    const std::size_t body = log.find("carte retirée avant la fin de la lecture");
    const std::string call = log.substr(body, log.find("method call", body) - body);
    const std::size_t urgency = call.find("string \"urgency\"");
    ASSERT_NE(urgency, std::string::npos) << call;
    // dict entry( string "urgency" variant byte 2 ): critical.
    EXPECT_NE(call.substr(urgency, 80).find("byte 2"), std::string::npos) << call;
    EXPECT_NE(call.find("int32 0"), std::string::npos) << call;
    EXPECT_EQ(call.find("int32 3500"), std::string::npos) << "no expiry: " << call;
}

// A real mouse click on the screen (xdotool, through the X server's test extension), as the
// user's own hand makes it.
void Click(const QPoint& at, int button) {
    const std::string command = "xdotool mousemove " + std::to_string(at.x()) + " " +
                                std::to_string(at.y()) + " click " + std::to_string(button);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Real clicks on the embedded icon: the right button opens the menu ("A propos", "Quitter") and
// shows no window; the left button shows the about window.
TEST_F(DesktopTray, ARightClickOpensTheMenuAndALeftClickTheAboutWindow) {
    TFormTalJsCard form(TFormSettings{"1.1.1"});
    ASSERT_TRUE(IconEmbedded(form)) << "the tray host embedded the icon";
    form.show(); // the first show hides itself, as at start
    ASSERT_TRUE(ProcessUntil([&] { return !form.isVisible(); }));
    const QPoint icon = SettledIconCenter(form);

    Click(icon, 3);
    ASSERT_TRUE(ProcessUntil([&] { return form.PopupMenu().isVisible(); })) << "the menu opens";
    ProcessUntil([] { return false; }, 500); // anything else the click would bring
    EXPECT_TRUE(form.PopupMenu().isVisible()) << "the menu stays open";
    EXPECT_FALSE(form.isVisible()) << "a right click shows no window";
    std::vector<std::string> entries;
    for (const QAction* action : form.PopupMenu().actions()) {
        if (!action->isSeparator()) {
            entries.push_back(action->text().toStdString());
        }
    }
    EXPECT_EQ(entries, (std::vector<std::string>{"A propos", "Quitter"}));
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QRect shot =
        form.PopupMenu().geometry().united(form.TrayIcon().geometry()).adjusted(-60, -8, 8, 8);
    EXPECT_TRUE(screen->grabWindow(0, shot.x(), shot.y(), shot.width(), shot.height())
                    .save(QString::fromStdString(BuildPath("tray-menu-xvfb.png"))));

    ASSERT_EQ(std::system("xdotool key Escape"), 0);
    ASSERT_TRUE(ProcessUntil([&] { return !form.PopupMenu().isVisible(); }));
    Click(icon, 1);
    EXPECT_TRUE(ProcessUntil([&] { return form.isVisible(); })) << "a left click shows the window";
    EXPECT_FALSE(form.PopupMenu().isVisible());
}

// A desktop with a tray but no notification service (run with TAL_NO_NOTIFICATIONS=1): the
// tray icon's own balloon shows the alert.
TEST(DesktopTrayWithoutNotifications, TheTrayBalloonShowsTheAlert) {
    TFormTalJsCard form(TFormSettings{"1.1.1"});
    std::vector<std::string> undelivered;
    form.SetLastResort([&](const std::string& message) { undelivered.push_back(message); });
    ASSERT_TRUE(IconEmbedded(form)) << "the tray host embedded the icon";
    form.ShowAlert(NoReaderAlert);
    const auto balloonShown = [] {
        for (const QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->isVisible() &&
                std::string(widget->metaObject()->className()) == "QBalloonTip") {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(ProcessUntil(balloonShown)) << "the balloon of the tray icon";
    EXPECT_TRUE(undelivered.empty());
    ProcessUntil([] { return false; }, 300);
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    EXPECT_TRUE(
        screen->grabWindow(0).save(QString::fromStdString(BuildPath("tray-balloon-xvfb.png"))));
}

// The program itself on this desktop, with its port held by another program: the alert that
// names the port reaches the notification service before the program ends with status 1.
TEST_F(DesktopTray, APortTakenIsToldThroughTheNotificationService) {
    const fs::path folder =
        fs::path(::testing::TempDir()) / ("taljscard-desktop-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    const tal::testing::TTakenPort taken;
    const std::string port = std::to_string(taken.Port());
    // A runtime folder of its own, so that the one-copy-per-user lock is this run's.
    tal::testing::TChildProcess program(folder,
                                        {"/usr/bin/env", "XDG_RUNTIME_DIR=" + folder.string(),
                                         "XDG_CONFIG_HOME=" + folder.string(), TALJSCARD, "--port",
                                         port, "--log", (folder / "Logfile.log").string()},
                                        folder / "stderr.txt");
    EXPECT_EQ(program.Wait(), 1);
    EXPECT_TRUE(ProcessUntil([&] {
        return Notified("Le port " + port + " est déjà utilisé par un autre programme");
    })) << NotifyLog();
    fs::remove_all(folder);
}

} // namespace
} // namespace tal::host
