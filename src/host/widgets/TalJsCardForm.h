// The program's window on a desktop: almost always hidden, it lives as an icon in the
// notification area with a two-entry menu ("A propos", "Quitter") and speaks through desktop
// alerts. When shown it is a small "about" panel. It is the hub's view: the hub's alerts and
// its request to hide come here.
#pragma once

#include "host/Hub.h"
#include "host/widgets/DesktopAlert.h"

#include <QWidget>

#include <functional>
#include <string>

class QLabel;
class QMenu;
class QAction;
class QSystemTrayIcon;

namespace tal::host {

inline constexpr const char* NoTrayAlert =
    "Pas de zone de notification sur ce bureau : TalJsCard fonctionne sans icône";

struct TFormSettings {
    std::string Version;
    // How long the desktop gets to offer a tray (a panel may start after the program) before
    // the user is told there is none.
    int TrayGraceMs = 5000;
};

class TFormTalJsCard final : public QWidget, public IHubView {
public:
    explicit TFormTalJsCard(const TFormSettings& settings);
    ~TFormTalJsCard() override;
    TFormTalJsCard(const TFormTalJsCard&) = delete;
    TFormTalJsCard& operator=(const TFormTalJsCard&) = delete;

    // Where alerts are written besides the desktop (the program's log); none until set.
    void SetLog(std::function<void(const std::string& line)> log) { FLog = std::move(log); }
    // What "Quitter" does (the application's quit unless set).
    void SetOnQuit(std::function<void()> quit) { FOnQuit = std::move(quit); }
    // Where an alert goes that neither the notification service nor the tray took.
    void SetLastResort(std::function<void(const std::string& message)> lastResort) {
        FLastResort = std::move(lastResort);
    }

    // IHubView
    void ShowAlert(const std::string& message) override;
    void ShowLastingAlert(const std::string& message) override;
    // The icon's tooltip and picture say while a card is read.
    void ShowReading(bool reading) override;
    void HideWindow() override { hide(); }

    // The parts a user meets, for the program and its tests.
    QSystemTrayIcon& TrayIcon() { return *FTrayIcon; }
    QMenu& PopupMenu() { return *FPopupMenu; }
    QAction& APropos() { return *FAPropos; }
    QAction& Quitter() { return *FQuitter; }
    QLabel& Label1() { return *FLabel1; }
    QLabel& Label2() { return *FLabel2; }
    QLabel& LbVersion() { return *FLbVersion; }
    QLabel& Image1() { return *FImage1; }
    TDesktopAlert& Alert() { return *FAlert; }

protected:
    void showEvent(QShowEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void BuildLayout(const TFormSettings& settings);
    void BuildTray();
    void JvTrayIcon1Click();
    void AProposClick();
    void QuitterClick();
    void WMHideMainWindow() { hide(); }
    void CheckTrayHost();
    void Undelivered(const std::string& message);

    bool FFirstShow = true;
    bool FToldNoTray = false;
    QLabel* FLabel1 = nullptr;
    QLabel* FLabel2 = nullptr;
    QLabel* FLbVersion = nullptr;
    QLabel* FImage1 = nullptr;
    QSystemTrayIcon* FTrayIcon = nullptr;
    QMenu* FPopupMenu = nullptr;
    QAction* FAPropos = nullptr;
    QAction* FQuitter = nullptr;
    TDesktopAlert* FAlert = nullptr;
    std::function<void(const std::string&)> FLog;
    std::function<void()> FOnQuit;
    std::function<void(const std::string&)> FLastResort;
};

} // namespace tal::host
