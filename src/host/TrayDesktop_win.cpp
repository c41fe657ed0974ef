/*
 * Keeps the tray's windows on one thread, which the constructor starts and the destructor joins.
 * Other threads reach it by messages to the hidden Host window: posted for alerts, tooltip, menu
 * and about window, but sent for the reader dialog, whose caller needs an answer. HostProcedure
 * finds the TState behind the window and carries the request out on the thread that owns the
 * windows. Host is settled before the constructor returns; if it is null, alerts go to standard
 * error and other requests do nothing. Shutdown closes an open menu or dialog first, then ends the
 * message loop.
 */
#include "host/TrayDesktop_win.h"

#include "core/WideText.h"
#include "host/AlertLine.h"
#include "host/ReaderDialog_win.h"

#include <windows.h>

#include <commctrl.h>
#include <shellapi.h>

#include <atomic>
#include <iostream>
#include <vector>

namespace tal::host {

namespace {

// Windows leaves the numbers from WM_APP up to programs, so these cannot meet a system message.
// Each value must stay distinct, as HostProcedure switches on it.
constexpr UINT TrayCallback = WM_APP + 1;
constexpr UINT AlertMessage = WM_APP + 2; // lParam: std::wstring*, taken over
constexpr UINT AboutMessage = WM_APP + 3;
constexpr UINT MenuMessage = WM_APP + 4;
constexpr UINT CloseModalMessage = WM_APP + 5;
constexpr UINT ChooseMessage = WM_APP + 6; // lParam: TReaderRequest*
constexpr UINT HideMessage = WM_APP + 7;
constexpr UINT EndMessage = WM_APP + 8;
constexpr UINT ReadingMessage = WM_APP + 9; // wParam: whether a card is being read

// Menu ids must not be 0: TrackPopupMenu returns 0 when the menu is closed without a choice.
constexpr UINT_PTR MenuAbout = 1;
constexpr UINT_PTR MenuQuit = 2;

constexpr const wchar_t* HostClass = L"TalJsCardTray";
constexpr const wchar_t* AboutClass = L"TalJsCardAbout";

// Lives on the stack of ChooseReader; the desktop's thread may use it only while that call is
// blocked in SendMessageW.
struct TReaderRequest {
    std::string Current;
    std::string Chosen;
};

// The minus sign asks for a character height of that many pixels, without the font's internal
// leading. The caller owns the font and must delete it.
HFONT PixelFont(int pixels) {
    return ::CreateFontW(-pixels, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                         OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                         DEFAULT_PITCH | FF_SWISS, L"MS Shell Dlg 2");
}

// The program's icon (resource 1 of the executable) at a size; Windows' stock application icon
// where the executable carries none.
HICON ProgramIcon(int size) {
    if (const HANDLE icon = ::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1),
                                         IMAGE_ICON, size, size, LR_DEFAULTCOLOR);
        icon != nullptr) {
        return static_cast<HICON>(icon);
    }
    return ::LoadIconW(nullptr, MAKEINTRESOURCEW(32512)); // IDI_APPLICATION
}

constexpr int PictureSize = 145; // the about window's picture, as on Linux

// place is not a true rectangle: right and bottom hold the width and height. {208, 24, 245, 28}
// starts at x 208 and ends at 208 + 245 = 453. The control does not own the font, which must
// outlive it.
HWND Child(HWND parent, const wchar_t* kind, const std::wstring& text, DWORD style, RECT place,
           int id, HFONT font) {
    const HWND child = ::CreateWindowExW(0, kind, text.c_str(), WS_CHILD | WS_VISIBLE | style,
                                         place.left, place.top, place.right, place.bottom, parent,
                                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                         ::GetModuleHandleW(nullptr), nullptr);
    ::SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    return child;
}

} // namespace

// Shared by the desktop's thread and the callers. Host is written before the constructor's wait
// ends and not changed afterwards, so other threads read it without a lock; IconShown and Closing
// change later and are atomic.
struct TTrayDesktop::TState {
    std::string Version;
    std::function<void()> OnQuit;
    HWND Host = nullptr;
    HWND About = nullptr;
    HMENU Menu = nullptr;
    // Kept between calls because its window and uID tell the shell which icon to change or remove.
    NOTIFYICONDATAW Icon{};
    std::atomic<bool> IconShown{false};
    std::atomic<bool> Closing{false};
    TReaderDialogWin ReaderDialog;
    HICON Picture = nullptr;
    // The number is given by Windows at run time, so it cannot be a case of the switch in
    // HostProcedure.
    UINT TaskbarCreated = 0;
    // Set once the program has gone down in order (its accounts written): the session's end
    // waits for it.
    HANDLE QuitDone = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<HFONT> Fonts;
    DWORD ThreadId = 0;

    void AddIcon() {
        Icon.cbSize = sizeof Icon;
        Icon.hWnd = Host;
        Icon.uID = 1;
        Icon.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
        Icon.uCallbackMessage = TrayCallback;
        Icon.hIcon = ProgramIcon(::GetSystemMetrics(SM_CXSMICON));
        ::lstrcpynW(Icon.szTip, L"TalJsCard", ARRAYSIZE(Icon.szTip));
        // Stays false when the shell takes no icon; Balloon then writes to standard error instead.
        IconShown = ::Shell_NotifyIconW(NIM_ADD, &Icon) != FALSE;
    }

    // The icon's tooltip says while a card is read.
    void ShowReading(bool reading) {
        if (!IconShown) {
            return;
        }
        ::lstrcpynW(Icon.szTip,
                    reading ? core::WideOf(ReadingToolTip).c_str() : L"TalJsCard",
                    ARRAYSIZE(Icon.szTip));
        NOTIFYICONDATAW info = Icon;
        info.uFlags = NIF_TIP;
        ::Shell_NotifyIconW(NIM_MODIFY, &info);
    }

    // Runs on the desktop's thread. Text too long for the shell's fixed fields is cut by
    // lstrcpynW: szInfo has room for 256 characters, so at most 255 and the closing zero are kept.
    void Balloon(const std::wstring& message) {
        if (!IconShown) {
            WriteAlertLine(std::cerr, core::Utf8Of(message));
            return;
        }
        // A copy with NIF_INFO alone changes only the balloon and leaves the stored icon data as
        // it was.
        NOTIFYICONDATAW info = Icon;
        info.uFlags = NIF_INFO;
        ::lstrcpynW(info.szInfoTitle, core::WideOf(AlertHeader).c_str(),
                    ARRAYSIZE(info.szInfoTitle));
        ::lstrcpynW(info.szInfo, message.c_str(), ARRAYSIZE(info.szInfo));
        info.dwInfoFlags = NIIF_INFO;
        info.uTimeout = AlertDurationMs;
        ::Shell_NotifyIconW(NIM_MODIFY, &info);
    }

    void ShowAboutWindow() {
        ::ShowWindow(About, SW_SHOWNORMAL);
        ::SetForegroundWindow(About);
    }

    void ShowMenu() {
        POINT at{};
        ::GetCursorPos(&at);
        // The menu's owner comes to the front, so that a click elsewhere closes the menu.
        ::SetForegroundWindow(Host);
        // TPM_RETURNCMD gives the choice back as a value instead of posting WM_COMMAND. The call
        // runs its own message loop until the menu closes, so posted messages still reach
        // HostProcedure meanwhile. The WM_NULL posted afterwards is the usual Win32 step that lets
        // the menu close properly the next time.
        const UINT chosen = static_cast<UINT>(
            ::TrackPopupMenu(::GetSubMenu(Menu, 0), TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY,
                             at.x, at.y, 0, Host, nullptr));
        ::PostMessageW(Host, WM_NULL, 0, 0);
        if (chosen == MenuAbout) {
            ShowAboutWindow();
        } else if (chosen == MenuQuit && OnQuit) {
            // Runs on the desktop's thread, so OnQuit must not destroy the TTrayDesktop itself:
            // the destructor would then join its own thread.
            OnQuit();
        }
    }

    void MakeAboutWindow() {
        // The size given here is provisional; the final one, with the frame added, is set below.
        About = ::CreateWindowExW(
            0, AboutClass, L"Korvane Card", WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU, CW_USEDEFAULT,
            CW_USEDEFAULT, 459, 189, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
        if (About == nullptr) {
            return;
        }
        Picture = ProgramIcon(PictureSize);
        ::SetWindowLongPtrW(About, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        // 459 by 189 is the inner area the labels are placed in. AdjustWindowRectEx widens it by
        // caption and borders and may make left and top negative, hence the subtractions below.
        RECT frame{0, 0, 459, 189};
        ::AdjustWindowRectEx(&frame, WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU, FALSE, 0);
        RECT screen{};
        ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &screen, 0);
        // The window is centred in the work area: for one from 0 to 1920 and a width of 475, left
        // is (0 + 1920 - 475) / 2 = 722.
        const int width = frame.right - frame.left;
        const int height = frame.bottom - frame.top;
        ::SetWindowPos(About, nullptr, (screen.left + screen.right - width) / 2,
                       (screen.top + screen.bottom - height) / 2, width, height, SWP_NOZORDER);
        // Kept until Unmake, since the labels go on using the fonts.
        Fonts = {PixelFont(20), PixelFont(11)};
        // Unwrapped, as wide as the window allows: no word is cut whatever the desktop's font.
        const DWORD label = SS_LEFTNOWORDWRAP;
        // The three labels share a right edge: 208 + 245, 256 + 197 and 280 + 173 all give 453, 6
        // pixels inside the 459 of the window.
        Child(About, L"STATIC", L"Lecture de carte à puce", label, {208, 24, 245, 28}, 0, Fonts[0]);
        Child(About, L"STATIC", L"pour le Web", label, {256, 56, 197, 28}, 0, Fonts[0]);
        Child(About, L"STATIC", core::WideOf("Version " + Version), label, {280, 96, 173, 16}, 0,
              Fonts[1]);
    }

    // Null until the pointer is stored, which happens after CreateWindowExW returns; messages sent
    // during creation therefore find no state, and both procedures must allow for that.
    static TState* Of(HWND window) {
        return reinterpret_cast<TState*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    }

    static LRESULT CALLBACK HostProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        TState* state = Of(window);
        if (state == nullptr) {
            return ::DefWindowProcW(window, message, wParam, lParam);
        }
        // If registering the message failed, TaskbarCreated is 0, the value of WM_NULL. Without
        // the second test, the WM_NULL posted by ShowMenu would then add the icon again.
        if (message == state->TaskbarCreated && message != 0) {
            state->AddIcon(); // Explorer started again: the icon comes back
            return 0;
        }
        switch (message) {
        case TrayCallback:
            if (LOWORD(lParam) == WM_LBUTTONUP) {
                state->ShowAboutWindow();
            } else if (LOWORD(lParam) == WM_RBUTTONUP || LOWORD(lParam) == WM_CONTEXTMENU) {
                state->ShowMenu();
            }
            return 0;
        case AlertMessage: {
            // Frees the string that ShowAlert allocated on the calling thread.
            const std::unique_ptr<std::wstring> text(reinterpret_cast<std::wstring*>(lParam));
            state->Balloon(*text);
            return 0;
        }
        case AboutMessage:
            state->ShowAboutWindow();
            return 0;
        case HideMessage:
            ::ShowWindow(state->About, SW_HIDE);
            return 0;
        case ReadingMessage:
            state->ShowReading(wParam != 0);
            return 0;
        case MenuMessage:
            state->ShowMenu();
            return 0;
        // EndMenu works only on the calling thread's menu, so the request has to come here. It
        // arrives even while a menu is open, because the menu's own loop dispatches it.
        case CloseModalMessage:
            ::EndMenu();
            state->ReaderDialog.Close();
            return 0;
        case ChooseMessage: {
            auto* request = reinterpret_cast<TReaderRequest*>(lParam);
            // Closing is tested again because the destructor may have set it after ChooseReader
            // made its own test; no dialog is then opened during shutdown.
            request->Chosen =
                state->Closing ? std::string() : state->ReaderDialog.Run(window, request->Current);
            return 0;
        }
        case EndMessage:
            ::PostQuitMessage(0);
            return 0;
        // Agreeing ends nothing yet: WM_ENDSESSION follows, with wParam FALSE when the session
        // goes on after all.
        case WM_QUERYENDSESSION:
            return TRUE;
        case WM_ENDSESSION:
            // The user logs off or the machine shuts down: the program ends as with "Quitter",
            // and the process is let go only once it has (at most 10 s).
            if (wParam != FALSE && state->OnQuit) {
                state->OnQuit();
                ::WaitForSingleObject(state->QuitDone, 10000);
            }
            return 0;
        default:
            return ::DefWindowProcW(window, message, wParam, lParam);
        }
    }

    static LRESULT CALLBACK AboutProcedure(HWND window, UINT message, WPARAM wParam,
                                           LPARAM lParam) {
        switch (message) {
        case WM_LBUTTONDOWN: // a click on the window hides it
        case WM_CLOSE:       // closing the window never ends the program
            ::ShowWindow(window, SW_HIDE);
            return 0;
        // A transparent text background and the same brush as the window class keep the labels
        // from showing as boxes. The brush belongs to the system and must not be deleted.
        case WM_CTLCOLORSTATIC:
            ::SetBkMode(reinterpret_cast<HDC>(wParam), TRANSPARENT);
            return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_BTNFACE));
        // BeginPaint and EndPaint run even without a picture: they mark the area as painted, and
        // without them Windows would keep sending WM_PAINT.
        case WM_PAINT: {
            // The program's picture on the left, where the Linux window has it.
            PAINTSTRUCT paint{};
            const HDC context = ::BeginPaint(window, &paint);
            if (const TState* state = Of(window); state != nullptr && state->Picture != nullptr) {
                ::DrawIconEx(context, 12, 2, state->Picture, PictureSize, PictureSize, 0, nullptr,
                             DI_NORMAL);
            }
            ::EndPaint(window, &paint);
            return 0;
        }
        default:
            return ::DefWindowProcW(window, message, wParam, lParam);
        }
    }

    // On the desktop's thread: classes, windows, icon; false when no window can be made (no
    // window station: a service, a display-less Wine).
    bool Make() {
        const HINSTANCE instance = ::GetModuleHandleW(nullptr);
        INITCOMMONCONTROLSEX controls{sizeof controls, ICC_LISTVIEW_CLASSES | ICC_TAB_CLASSES};
        ::InitCommonControlsEx(&controls);
        // The results of the registrations are not tested; a class that is missing shows up as a
        // failed window creation.
        WNDCLASSW host{};
        host.lpfnWndProc = &HostProcedure;
        host.hInstance = instance;
        host.lpszClassName = HostClass;
        WNDCLASSW about{};
        about.lpfnWndProc = &AboutProcedure;
        about.hInstance = instance;
        about.hbrBackground = ::GetSysColorBrush(COLOR_BTNFACE);
        about.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)) /* IDC_ARROW */;
        about.hIcon = ProgramIcon(::GetSystemMetrics(SM_CXICON));
        about.lpszClassName = AboutClass;
        ::RegisterClassW(&host);
        ::RegisterClassW(&about);
        // Never shown, but a true top-level window rather than a message-only one: the
        // TaskbarCreated broadcast and the session-end messages do not reach message-only windows.
        Host = ::CreateWindowExW(0, HostClass, L"TalJsCard", 0, 0, 0, 0, 0, nullptr, nullptr,
                                 instance, nullptr);
        if (Host == nullptr) {
            return false;
        }
        ::SetWindowLongPtrW(Host, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        TaskbarCreated = ::RegisterWindowMessageW(L"TaskbarCreated");
        Menu = ::CreateMenu();
        // Once attached to Menu, the popup belongs to it, and DestroyMenu(Menu) destroys both.
        const HMENU popup = ::CreatePopupMenu();
        ::AppendMenuW(popup, MF_STRING, MenuAbout, L"A propos");
        ::AppendMenuW(popup, MF_SEPARATOR, 0, nullptr);
        ::AppendMenuW(popup, MF_STRING, MenuQuit, L"Quitter");
        ::AppendMenuW(Menu, MF_POPUP, reinterpret_cast<UINT_PTR>(popup), L"");
        // From here on nothing changes the result: without an about window or an icon the desktop
        // still counts as made.
        MakeAboutWindow();
        AddIcon();
        return true;
    }

    // Must run on the desktop's thread, as DestroyWindow fails from another. The icon goes while
    // Host, which identifies it, still exists; the fonts go after the labels that use them.
    void Unmake() {
        if (IconShown) {
            ::Shell_NotifyIconW(NIM_DELETE, &Icon);
        }
        if (About != nullptr) {
            ::DestroyWindow(About);
        }
        if (Host != nullptr) {
            ::DestroyWindow(Host);
        }
        if (Menu != nullptr) {
            ::DestroyMenu(Menu);
        }
        for (const HFONT font : Fonts) {
            ::DeleteObject(font);
        }
    }
};

TTrayDesktop::TTrayDesktop(const std::string& version, std::function<void()> onQuit)
    : FState(std::make_unique<TState>()) {
    // Version and OnQuit are set before the thread starts, because it reads them without a lock.
    FState->Version = version;
    FState->OnQuit = std::move(onQuit);
    // The constructor waits on this event, so Active and HasIcon have their answers as soon as it
    // returns.
    const HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    FThread = std::jthread([state = FState.get(), ready] {
        state->ThreadId = ::GetCurrentThreadId();
        const bool made = state->Make();
        if (made) {
            // Shown once as the program starts, then out of sight in the tray (the hide is
            // queued before any other thread can ask for the window).
            ::ShowWindow(state->About, SW_SHOWNORMAL);
            ::PostMessageW(state->Host, HideMessage, 0, 0);
        }
        ::SetEvent(ready);
        // Host is null in this case, and the thread ends without a message loop.
        if (!made) {
            return;
        }
        MSG message;
        // GetMessageW gives 0 for the WM_QUIT asked for by EndMessage and -1 on an error; either
        // one ends the loop.
        while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
        state->Unmake();
    });
    ::WaitForSingleObject(ready, INFINITE);
    ::CloseHandle(ready);
}

// QuitDone is set before the join: a desktop thread waiting in WM_ENDSESSION would otherwise hold
// the join up for as long as its 10 s. CloseModalMessage is posted before EndMessage so that an
// open menu or dialog returns before the loop is told to end.
TTrayDesktop::~TTrayDesktop() {
    ::SetEvent(FState->QuitDone); // the program is down: a session's end may go on
    FState->Closing = true;
    if (FState->Host != nullptr) {
        ::PostMessageW(FState->Host, CloseModalMessage, 0, 0);
        ::PostMessageW(FState->Host, EndMessage, 0, 0);
    }
    if (FThread.joinable()) {
        FThread.join();
    }
    ::CloseHandle(FState->QuitDone);
}

bool TTrayDesktop::Active() const {
    return FState->Host != nullptr;
}

bool TTrayDesktop::HasIcon() const {
    return FState->IconShown;
}

// Waits for a log call in progress, so after SetLog({}) returns the old function is no longer
// running or called from here.
void TTrayDesktop::SetLog(std::function<void(const std::string& line)> log) {
    const std::lock_guard lock(FLogLock);
    FLog = std::move(log);
}

void TTrayDesktop::ShowAlert(const std::string& message) {
    {
        // Held during the call to FLog, which must therefore not call ShowAlert or SetLog: the
        // mutex is not recursive.
        const std::lock_guard lock(FLogLock);
        if (FLog) {
            FLog("Alerte : " + message);
        }
    }
    // Posted, so the caller does not wait for the balloon. A null Host ends the test before any
    // string is allocated.
    if (FState->Host == nullptr ||
        ::PostMessageW(FState->Host, AlertMessage, 0,
                       reinterpret_cast<LPARAM>(new std::wstring(core::WideOf(message)))) == 0) {
        WriteAlertLine(std::cerr, message);
    }
}

void TTrayDesktop::ShowReading(bool reading) {
    if (FState->Host != nullptr) {
        ::PostMessageW(FState->Host, ReadingMessage, reading ? 1 : 0, 0);
    }
}

void TTrayDesktop::HideWindow() {
    if (FState->Host != nullptr) {
        ::PostMessageW(FState->Host, HideMessage, 0, 0);
    }
}

std::string TTrayDesktop::ChooseReader(const std::string& currentReaderName) {
    if (FState->Host == nullptr || FState->Closing) {
        return {};
    }
    TReaderRequest request{currentReaderName, {}};
    // Sent: the asking thread waits for the answer; a desktop thread that ends answers 0.
    ::SendMessageW(FState->Host, ChooseMessage, 0, reinterpret_cast<LPARAM>(&request));
    return request.Chosen;
}

// The function returned holds this, so it must not be called once the desktop is destroyed.
std::function<std::string(const std::string&)> TTrayDesktop::ReaderChoice() {
    return [this](const std::string& current) { return ChooseReader(current); };
}

void TTrayDesktop::ShowAbout() {
    if (FState->Host != nullptr) {
        ::PostMessageW(FState->Host, AboutMessage, 0, 0);
    }
}

void TTrayDesktop::OpenMenu() {
    if (FState->Host != nullptr) {
        ::PostMessageW(FState->Host, MenuMessage, 0, 0);
    }
}

void TTrayDesktop::CloseMenuAndDialogs() {
    if (FState->Host != nullptr) {
        ::PostMessageW(FState->Host, CloseModalMessage, 0, 0);
    }
}

} // namespace tal::host
