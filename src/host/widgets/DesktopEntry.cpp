// The desktop module's side: the Qt widgets behind the program's desktop interface.
#include "host/Desktop.h"
#include "host/widgets/DesktopAlert.h"
#include "host/widgets/DialogReaderChoice.h"
#include "host/widgets/TalJsCardForm.h"

#include <QApplication>

#include <iostream>

namespace tal::host {

namespace {

class TWidgetFront final : public IDesktopFront {
public:
    TWidgetFront(core::IEventLoop& guiLoop, const std::string& version)
        : FForm(TFormSettings{version}), FReaderChoice(guiLoop) {
        // Used by the form only when the notification service has failed and no tray icon can show
        // a balloon.
        FForm.SetLastResort([](const std::string& message) { WriteAlertLine(std::cerr, message); });
    }

    IHubView& View() override { return FForm; }
    void SetLog(std::function<void(const std::string& line)> log) override {
        FForm.SetLog(std::move(log));
    }
    // The function handed out holds the dialog's state weakly: called after this front is gone, it
    // answers "".
    std::function<std::string(const std::string&)> ReaderChoice() override {
        return FReaderChoice.Choice();
    }
    // The form's first show also queues its own hide, so at start the window appears only briefly.
    void Show() override { FForm.show(); }
    void CloseDialogs() override { FReaderChoice.Close(); }

private:
    // Members are destroyed in reverse order: the reader choice goes first and releases its
    // waiting threads while the form still exists.
    TFormTalJsCard FForm;
    TDialogReaderChoice FReaderChoice;
};

class TWidgetDesktop final : public IDesktop {
public:
    std::unique_ptr<QCoreApplication> MakeApplication(int& argc, char** argv) override {
        auto application = std::make_unique<QApplication>(argc, argv);
        // Closing the about window or a dialog never ends the program: "Quitter" does.
        QApplication::setQuitOnLastWindowClosed(false);
        return application;
    }

    void AlertAndWait(const std::string& message, int timeoutMs) override {
        // With an empty fallback and the result dropped, the caller isn't told whether the alert
        // was shown.
        TDesktopAlert alert([](const std::string&) {});
        alert.ShowAndWait(message, timeoutMs);
    }

    std::unique_ptr<IDesktopFront> MakeFront(core::IEventLoop& guiLoop,
                                             const std::string& version) override {
        return std::make_unique<TWidgetFront>(guiLoop, version);
    }
};

} // namespace

} // namespace tal::host

// C linkage keeps the symbol's name unmangled, and default visibility exports it even from a build
// that hides symbols. Each call allocates a new object, left to the caller.
extern "C" __attribute__((visibility("default"))) tal::host::IDesktop* TalJsCardDesktop() {
    return new tal::host::TWidgetDesktop();
}
