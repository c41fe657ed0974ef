// The desktop program's window, tray menu and alerts on Qt's offscreen platform (which offers
// no tray, so the no-tray path is the one taken here; the tray itself is tested on a real X
// server with a real tray host).
#include "host/QtEventLoop.h"
#include "host/widgets/DesktopAlert.h"
#include "host/widgets/DialogReaderChoice.h"
#include "host/widgets/TalJsCardForm.h"
#include "support/QtTestApplication.h"

#include <QAction>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QSystemTrayIcon>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tal::host {
namespace {

[[maybe_unused]] ::testing::Environment* const QtApplication =
    ::testing::AddGlobalTestEnvironment(new tal::testing::TQtTestApplication);

// Runs the event loop until the condition holds or a few seconds pass.
bool ProcessUntil(const std::function<bool()>& condition) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition() && elapsed.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return condition();
}

struct DesktopWindow : ::testing::Test {
    std::vector<std::string> Undelivered; // what reached neither a notification nor the tray
    std::vector<std::string> Logged;
    int Quits = 0;

    // A form whose alerts find no session bus (the tests' environment names none), so they go
    // to the last resort at once.
    std::unique_ptr<TFormTalJsCard> Form(int trayGraceMs = 60000) {
        auto form = std::make_unique<TFormTalJsCard>(TFormSettings{"1.1.1", trayGraceMs});
        form->SetLastResort([this](const std::string& message) { Undelivered.push_back(message); });
        form->SetLog([this](const std::string& line) { Logged.push_back(line); });
        form->SetOnQuit([this] { ++Quits; });
        return form;
    }
};

void Click(QWidget& widget) {
    QTest::mouseClick(&widget, Qt::LeftButton, {}, QPoint(2, 2));
}

TEST_F(DesktopWindow, TheAboutPanelHasItsTextsAndPlacesAndEveryTextFits) {
    auto form = Form();
    EXPECT_EQ(form->windowTitle(), "Korvane Card");
    EXPECT_EQ(form->size(), QSize(459, 189));
    EXPECT_EQ(form->minimumSize(), form->maximumSize()) << "the window keeps its size";
    EXPECT_FALSE(form->windowFlags() & Qt::WindowCloseButtonHint) << "no caption buttons";
    EXPECT_FALSE(form->windowFlags() & Qt::WindowMinimizeButtonHint);
    struct TCase {
        QLabel& Label;
        const char* Text;
        QPoint At;
        QSize AtLeast;
    };
    const TCase cases[] = {
        {form->Label1(), "Lecture de carte à puce", {208, 24}, {210, 23}},
        {form->Label2(), "pour le Web", {256, 56}, {107, 23}},
        {form->LbVersion(), "Version 1.1.1", {280, 96}, {62, 13}},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(c.Label.text(), QString::fromUtf8(c.Text));
        EXPECT_EQ(c.Label.pos(), c.At) << c.Text;
        EXPECT_GE(c.Label.width(), c.AtLeast.width()) << c.Text;
        EXPECT_GE(c.Label.height(), c.AtLeast.height()) << c.Text;
        EXPECT_LE(c.Label.fontMetrics().horizontalAdvance(c.Label.text()), c.Label.width())
            << c.Text << " is cut";
        EXPECT_TRUE(form->rect().contains(c.Label.geometry())) << c.Text;
    }
    EXPECT_EQ(form->Label1().font().pixelSize(), 20);
    EXPECT_EQ(form->Image1().geometry(), QRect(12, 2, 148, 145));
    ASSERT_FALSE(form->Image1().pixmap().isNull()) << "the picture is built in";
    EXPECT_LE(form->Image1().pixmap().width(), 148);
    EXPECT_EQ(form->Image1().pixmap().height(), 145) << "as large as fits, proportions kept";
    EXPECT_FALSE(form->TrayIcon().icon().isNull());
    EXPECT_FALSE(form->TrayIcon().icon().pixmap(16, 16).isNull());
}

TEST_F(DesktopWindow, TheTrayMenuHasItsTwoEntriesAndQuitterEndsTheProgram) {
    auto form = Form();
    const QList<QAction*> actions = form->PopupMenu().actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0]->text(), "A propos");
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_EQ(actions[2]->text(), "Quitter");
    EXPECT_EQ(form->TrayIcon().contextMenu(), &form->PopupMenu());
    form->Quitter().trigger();
    EXPECT_EQ(Quits, 1);
    EXPECT_FALSE(form->isVisible());
}

// "Quitter" without a handler of the program's own ends the application's event loop, after
// which the program shuts down in order as on SIGTERM.
TEST_F(DesktopWindow, QuitterEndsTheEventLoop) {
    TFormTalJsCard form(TFormSettings{"1.1.1", 60000});
    form.SetLastResort([](const std::string&) {});
    QTimer::singleShot(0, &form, [&form] { form.Quitter().trigger(); });
    // A second timer that would end the loop anyway, so that a failure does not hang the test.
    bool endedByQuitter = true;
    QTimer::singleShot(5000, [&endedByQuitter] {
        endedByQuitter = false;
        QCoreApplication::exit(1);
    });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_TRUE(endedByQuitter);
}

// Shown once at start, then out of sight once the posted hide has run; after that, the icon
// and "A propos" show it, a click on the window (not on its labels or picture) hides it.
TEST_F(DesktopWindow, ShownOnceAtStartThenHiddenAndShownOnlyOnRequest) {
    auto form = Form();
    form->show();
    EXPECT_TRUE(form->isVisible()) << "the first show is carried out";
    EXPECT_TRUE(ProcessUntil([&] { return !form->isVisible(); })) << "then the posted hide";

    struct TStep {
        const char* What;
        std::function<void(TFormTalJsCard&)> Do;
        bool VisibleAfter;
    };
    const TStep steps[] = {
        {"A propos", [](TFormTalJsCard& f) { f.APropos().trigger(); }, true},
        {"a click on a label", [](TFormTalJsCard& f) { Click(f.Label1()); }, true},
        {"a click on the picture", [](TFormTalJsCard& f) { Click(f.Image1()); }, true},
        {"a click on the window", [](TFormTalJsCard& f) { Click(f); }, false},
        {"a click on the icon",
         [](TFormTalJsCard& f) { Q_EMIT f.TrayIcon().activated(QSystemTrayIcon::Trigger); }, true},
        {"the icon again, while visible",
         [](TFormTalJsCard& f) { Q_EMIT f.TrayIcon().activated(QSystemTrayIcon::DoubleClick); },
         true},
        {"the hub hides it (a key went)", [](TFormTalJsCard& f) { f.HideWindow(); }, false},
        {"the context click on the icon (its menu alone)",
         [](TFormTalJsCard& f) { Q_EMIT f.TrayIcon().activated(QSystemTrayIcon::Context); }, false},
    };
    for (const TStep& step : steps) {
        step.Do(*form);
        QCoreApplication::processEvents();
        EXPECT_EQ(form->isVisible(), step.VisibleAfter) << step.What;
    }
}

// Without a tray host the user is told once, after the grace the desktop gets to start its
// panel; every alert is logged and, with no notification service, still reaches the user.
TEST_F(DesktopWindow, WithoutATrayTheUserIsToldOnceAndAlertsStillArrive) {
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "offscreen offers no tray";
    auto form = Form(0);
    EXPECT_TRUE(ProcessUntil([&] { return !Undelivered.empty(); }));
    QTest::qWait(50);
    EXPECT_EQ(Undelivered, std::vector<std::string>{NoTrayAlert});
    form->ShowAlert(NoReaderAlert);
    EXPECT_EQ(Undelivered, (std::vector<std::string>{NoTrayAlert, NoReaderAlert}));
    EXPECT_EQ(Logged, (std::vector<std::string>{std::string("Alerte : ") + NoTrayAlert,
                                                std::string("Alerte : ") + NoReaderAlert}));
}

// A card's reading thread asks for a reader: the dialog runs on the GUI thread and its answer
// goes back; once the program closes, a thread still waiting is let go with no reader.
TEST(DialogReaderChoice, TheDialogRunsOnTheGuiThreadAndClosingLetsWaitersGo) {
    std::atomic<bool> ranOnGuiThread{false};
    TQtEventLoop loop;
    TDialogReaderChoice choice(loop, [&](const std::string& current) {
        ranOnGuiThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        return current + " chosen";
    });
    EXPECT_EQ(choice.Choice()("Reader 0"), "Reader 0 chosen") << "asked on the GUI thread";
    EXPECT_TRUE(ranOnGuiThread);

    ranOnGuiThread = false;
    std::string answered;
    std::atomic<bool> done{false};
    std::thread reading([&] {
        answered = choice.Choice()("Reader 1");
        done = true;
    });
    EXPECT_TRUE(ProcessUntil([&] { return done.load(); }));
    reading.join();
    EXPECT_EQ(answered, "Reader 1 chosen");
    EXPECT_TRUE(ranOnGuiThread);

    // The GUI thread does not get to the dialog: closing lets the waiting thread go.
    done = false;
    answered = "unset";
    std::thread waiting([&] {
        answered = choice.Choice()("Reader 2");
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done) << "it waits for the dialog";
    choice.Close();
    waiting.join();
    EXPECT_EQ(answered, "");
    ranOnGuiThread = false;
    QCoreApplication::processEvents();
    EXPECT_FALSE(ranOnGuiThread) << "a closed choice opens no dialog";
    EXPECT_EQ(choice.Choice()("Reader 3"), "");
}

TEST(DesktopAlertBody, LinesAndMarkupCharacters) {
    const struct {
        const char* Message;
        const char* Body;
    } cases[] = {
        {"Aucun lecteur de carte connecté !", "Aucun lecteur de carte connecté !"},
        {"\r\nLe service de propagation de certificat est actif !",
         "\nLe service de propagation de certificat est actif !"},
        {"a <b> & \"c\"", "a &lt;b&gt; &amp; &quot;c&quot;"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TDesktopAlert::BodyOf(c.Message).toStdString(), c.Body) << c.Message;
    }
}

} // namespace
} // namespace tal::host
