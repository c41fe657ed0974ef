// taljscard.exe: the resident program on Windows. Serves ITalCard over HTTP (port 8889, root
// "TalCard") for the web page, downloads every tachograph card inserted into a reader of the
// Windows smart-card service (winscard), collects the files of download keys plugged into
// removable drives, and logs what happens. It lives in the notification area and warns through
// the icon's balloons; with --headless, or where no window can be made, alerts go to the log and
// standard error.
#include "download/DarbSource1BCard.h"
#include "host/AlertLine.h"
#include "host/HeadlessView.h"
#include "host/Hub.h"
#include "host/LogFile.h"
#include "host/PasswordCommand.h"
#include "host/PcscDiagnosis.h"
#include "host/ProgramMutex_win.h"
#include "host/ProgramOptions.h"
#include "host/ProgramRestSettings.h"
#include "host/ServiceManager.h"
#include "host/TrayDesktop_win.h"
#include "service/TalCardService.h"
#include "service/rest/HttpHost.h"
#include "service/rest/RestServer.h"
#include "service/rest/UserStore.h"

#include "core/RealTimeEventLoop.h"
#include "core/WideText.h"

#include <CLI/CLI.hpp>

#include <windows.h>

#include <shlobj.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace {

using namespace tal;

constexpr const char* ProgramVersion = "1.1.1";

// Set by the console's control handler (Ctrl+C, the console closed, the session ending), read
// by the loop.
std::atomic<bool> QuitAsked{false};

BOOL WINAPI OnConsoleControl(DWORD /*event*/) {
    QuitAsked = true;
    return TRUE; // the program ends itself, in order
}

// The folder of the program's data: the machine's program data, Korvane\CardService.
std::filesystem::path ProgramDataFolder() {
    wchar_t folder[MAX_PATH] = {};
    if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT,
                                  folder))) {
        return std::filesystem::current_path();
    }
    return std::filesystem::path(folder) / L"Korvane" / L"CardService";
}

// "test.json" when the current folder holds one (as the platform's programs keep it), else
// beside the program's data.
std::string DefaultStore() {
    std::error_code absent;
    if (std::filesystem::is_regular_file("test.json", absent)) {
        return "test.json";
    }
    return core::Utf8Of((ProgramDataFolder() / L"test.json").wstring());
}

int Run(const host::TProgramOptions& options, const std::string& initialPassword) {
    service::rest::TUserStore users;
    std::error_code ignored;
    std::filesystem::create_directories(
        std::filesystem::path(core::WideOf(options.Store)).parent_path(), ignored);
    users.Load(options.Store);
    const std::optional<std::string> storeKept = users.KeepCopyIfPartial(options.Store);
    users.SeedIfEmpty(initialPassword);
    host::THubSlot slot;
    service::TTalCard cardService(slot);
    const service::rest::TRestSettings settings =
        host::ProgramRestSettings(options, ProgramVersion, slot, cardService, users);
    service::rest::TRestServer rest(cardService, users, settings);
    service::rest::THttpHost http(rest);
    try {
        http.Listen(options.Addresses, options.Port);
    } catch (const std::system_error& e) {
        std::cerr << "taljscard: " << e.what() << std::endl;
        return 1;
    }

    core::TRealTimeEventLoop loop;
    host::THeadlessView headlessView;
    // The tray unless told otherwise; "Quitter" ends the program as Ctrl+C does.
    std::unique_ptr<host::TTrayDesktop> desktop;
    if (!options.Headless) {
        desktop = std::make_unique<host::TTrayDesktop>(ProgramVersion, [] { QuitAsked = true; });
        if (!desktop->Active()) {
            std::cerr << "taljscard: no window can be made here: running headless" << std::endl;
            desktop.reset();
        }
    }
    host::IHubView& view = desktop ? static_cast<host::IHubView&>(*desktop) : headlessView;
    auto hub = std::make_unique<host::TTalJsCardHub>(
        loop, view, options.LogFile, [] { return host::ServiceIsRunning("CertPropSvc"); });
    headlessView.SetHub(hub.get());
    if (desktop) {
        desktop->SetLog([&hub](const std::string& line) { hub->Log(line); });
        hub->Source().SetReaderChoice(desktop->ReaderChoice());
    } else {
        host::TTalJsCardHub* logTo = hub.get();
        hub->Source().SetReaderChoice([logTo](const std::string&) {
            logTo->Log("Choix du lecteur demandé sans bureau : aucun lecteur choisi");
            return std::string();
        });
    }
    hub->StartDeviceWatch({});
    slot.Set(hub.get());
    http.Serve();
    std::cerr << "taljscard: serving on port " << http.Port() << std::endl;
    if (storeKept) {
        view.ShowAlert("Le fichier des comptes " + options.Store +
                       " contient des entrées que ce programme ne lit pas : il est gardé sous " +
                       *storeKept);
    }

    ::SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
    while (!QuitAsked) {
        loop.RunUntil([] { return QuitAsked.load(); }, std::chrono::hours(24),
                      std::chrono::milliseconds(200));
    }

    http.Stop();
    int result = 0;
    if (!host::SaveUsersAtQuit(users, options.Store, *hub)) {
        result = 1;
    }
    slot.Set(nullptr);
    headlessView.SetHub(nullptr);
    if (desktop) {
        desktop->CloseMenuAndDialogs(); // a reading thread waiting for the dialog lets go
        desktop->SetLog({});
    }
    hub.reset();
    desktop.reset();
    return result;
}

} // namespace

int main(int argc, char** argv) {
    host::TProgramOptions options;
    options.Store = DefaultStore();
    options.LogFile = host::DefaultLogFileName();
    CLI::App app{"taljscard: the card service for the web page, on http://localhost:8889/TalCard"};
    app.set_version_flag("--version", std::string("taljscard ") + ProgramVersion);
    app.add_option("--port", options.Port, "the HTTP port (default 8889)")
        ->check(CLI::Range(1, 65535));
    app.add_option("--address", options.Addresses,
                   "the addresses to serve on (default 127.0.0.1 and ::1)")
        ->delimiter(',');
    app.add_option("--allow-origin", options.AllowedOrigins,
                   "the only origins whose pages may call the service (default: any)")
        ->delimiter(',');
    app.add_option("--allow-host", options.AllowedHosts,
                   "host names a request may name besides localhost and addresses")
        ->delimiter(',');
    app.add_option("--store", options.Store,
                   "the user store (default: test.json in the current folder when there is "
                   "one, else in the program's data folder)");
    app.add_option("--log", options.LogFile,
                   "the log file (default: Korvane\\CardService\\Logfile.log in the machine's "
                   "program data)");
    app.add_option("--set-password", options.SetPasswordUser,
                   "give the account USER of the store a new password (read twice from the "
                   "console with echo off, or once from standard input), then end")
        ->option_text("USER");
    app.add_flag("--headless", options.Headless,
                 "no icon in the notification area and no window: alerts go to the log and "
                 "standard error");
    CLI11_PARSE(app, argc, argv);

    const char* seedPassword = std::getenv("TALJSCARD_SEED_PASSWORD");
    const std::string initialPassword = seedPassword != nullptr && *seedPassword != '\0'
                                            ? seedPassword
                                            : service::rest::TUserStore::StockSeedPassword;
    // A second copy for the same user would fight the first for the cards and the port; and the
    // running program writes its accounts back when it quits, over a password changed meanwhile.
    std::string reason;
    const std::optional<host::TProgramMutex> instance = host::TProgramMutex::Acquire(reason);
    if (!instance) {
        std::cerr << "taljscard: " << reason
                  << (options.SetPasswordUser.empty() ? ""
                                                      : ": quit it first, then change the password")
                  << std::endl;
        return 1;
    }
    if (!options.SetPasswordUser.empty()) {
        std::error_code ignored;
        std::filesystem::create_directories(
            std::filesystem::path(core::WideOf(options.Store)).parent_path(), ignored);
        return host::SetPasswordCommand(options.SetPasswordUser, options.Store, initialPassword,
                                        host::StandardInputSecretReader(), std::cerr);
    }
    try {
        return Run(options, initialPassword);
    } catch (const std::exception& e) {
        std::cerr << "taljscard: " << e.what() << std::endl;
        return 1;
    }
}
