#include "host/TrayDesktop_win.h"

#include "core/WideText.h"
#include "dialog/ReaderStateText.h"
#include "host/AlertLine.h"
#include "pcsc/SCardContext.h"
#include "pcsc/TAtr.h"

#include <windows.h>

#include <commctrl.h>
#include <shellapi.h>

#include <atomic>
#include <iostream>
#include <vector>

namespace tal::host {

namespace {

constexpr UINT TrayCallback = WM_APP + 1;
constexpr UINT AlertMessage = WM_APP + 2; // lParam: std::wstring*, taken over
constexpr UINT AboutMessage = WM_APP + 3;
constexpr UINT MenuMessage = WM_APP + 4;
constexpr UINT CloseModalMessage = WM_APP + 5;
constexpr UINT ChooseMessage = WM_APP + 6; // lParam: TReaderRequest*
constexpr UINT HideMessage = WM_APP + 7;
constexpr UINT EndMessage = WM_APP + 8;

constexpr UINT_PTR RefreshTimer = 1;
constexpr UINT_PTR MenuAbout = 1;
constexpr UINT_PTR MenuQuit = 2;

constexpr const wchar_t* HostClass = L"TalJsCardTray";
constexpr const wchar_t* AboutClass = L"TalJsCardAbout";
constexpr const wchar_t* DialogClass = L"TalJsCardReaderDialog";

struct TReaderRequest {
    std::string Current;
    std::string Chosen;
};

struct TReaderRow {
    std::string Name;
    std::string State;
    std::string Atr;
};

// The readers of the smart-card service with their states, as the dialog lists them; empty when
// the service answers nothing.
std::vector<TReaderRow> ReaderRows() {
    std::vector<TReaderRow> rows;
    try {
        const pcsc::TSCardContext context = pcsc::TSCardContext::Establish(SCARD_SCOPE_USER);
        for (const std::string& name : pcsc::ListedReaderNames(context.Handle())) {
            SCARD_READERSTATE state{};
            state.szReader = name.c_str();
            state.dwCurrentState = SCARD_STATE_UNAWARE;
            TReaderRow row{name, {}, {}};
            if (pcsc::SCardLib().SCardGetStatusChange(context.Handle(), 0, &state, 1) ==
                SCARD_S_SUCCESS) {
                row.State = dialog::ReaderStateText(pcsc::StatesFromFlags(state.dwEventState));
                pcsc::TAtr atr;
                atr.SetFromReaderState(state);
                row.Atr = atr.Hex();
            }
            rows.push_back(std::move(row));
        }
    } catch (const std::exception&) {
        // no service, no readers: an empty list
    }
    return rows;
}

// The wide forms of the list's calls (the build names the ANSI ones by default).
void SetCellText(HWND list, int row, int column, std::wstring& text) {
    LVITEMW cell{};
    cell.iSubItem = column;
    cell.pszText = text.data();
    ::SendMessageW(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(row),
                   reinterpret_cast<LPARAM>(&cell));
}

HFONT PixelFont(int pixels) {
    return ::CreateFontW(-pixels, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                         OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                         DEFAULT_PITCH | FF_SWISS, L"MS Shell Dlg 2");
}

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

struct TTrayDesktop::TState {
    std::string Version;
    std::function<void()> OnQuit;
    HWND Host = nullptr;
    HWND About = nullptr;
    HWND Dialog = nullptr;
    HWND List = nullptr;
    HMENU Menu = nullptr;
    NOTIFYICONDATAW Icon{};
    std::atomic<bool> IconShown{false};
    std::atomic<bool> Closing{false};
    bool DialogDone = false;
    HWND OkButton = nullptr;
    // The reader the dialog returns: the first selected row's, kept when the selection empties.
    std::string DialogReader;
    bool DialogChosen = false;
    UINT TaskbarCreated = 0;
    std::vector<HFONT> Fonts;
    DWORD ThreadId = 0;

    void AddIcon() {
        Icon.cbSize = sizeof Icon;
        Icon.hWnd = Host;
        Icon.uID = 1;
        Icon.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
        Icon.uCallbackMessage = TrayCallback;
        Icon.hIcon = ::LoadIconW(nullptr, MAKEINTRESOURCEW(32512)) /* IDI_APPLICATION */;
        ::lstrcpynW(Icon.szTip, L"TalJsCard", ARRAYSIZE(Icon.szTip));
        IconShown = ::Shell_NotifyIconW(NIM_ADD, &Icon) != FALSE;
    }

    void Balloon(const std::wstring& message) {
        if (!IconShown) {
            WriteAlertLine(std::cerr, core::Utf8Of(message));
            return;
        }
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
        const UINT chosen = static_cast<UINT>(
            ::TrackPopupMenu(::GetSubMenu(Menu, 0), TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY,
                             at.x, at.y, 0, Host, nullptr));
        ::PostMessageW(Host, WM_NULL, 0, 0);
        if (chosen == MenuAbout) {
            ShowAboutWindow();
        } else if (chosen == MenuQuit && OnQuit) {
            OnQuit();
        }
    }

    void MakeAboutWindow() {
        About = ::CreateWindowExW(
            0, AboutClass, L"Korvane Card", WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU, CW_USEDEFAULT,
            CW_USEDEFAULT, 459, 189, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
        if (About == nullptr) {
            return;
        }
        RECT frame{0, 0, 459, 189};
        ::AdjustWindowRectEx(&frame, WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU, FALSE, 0);
        RECT screen{};
        ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &screen, 0);
        const int width = frame.right - frame.left;
        const int height = frame.bottom - frame.top;
        ::SetWindowPos(About, nullptr, (screen.left + screen.right - width) / 2,
                       (screen.top + screen.bottom - height) / 2, width, height, SWP_NOZORDER);
        Fonts = {PixelFont(20), PixelFont(11)};
        // Unwrapped, as wide as the window allows: no word is cut whatever the desktop's font.
        const DWORD label = SS_LEFTNOWORDWRAP;
        Child(About, L"STATIC", L"Lecture de carte à puce", label, {208, 24, 245, 28}, 0, Fonts[0]);
        Child(About, L"STATIC", L"pour le Web", label, {256, 56, 197, 28}, 0, Fonts[0]);
        Child(About, L"STATIC", core::WideOf("Version " + Version), label, {280, 96, 173, 16}, 0,
              Fonts[1]);
    }

    // The reader dialog, modal: its own message loop until OK, Cancel, Escape or a close.
    std::string RunReaderDialog(const std::string& current) {
        if (Closing) {
            return {};
        }
        Dialog = ::CreateWindowExW(WS_EX_DLGMODALFRAME, DialogClass, L"Select reader",
                                   WS_POPUP | WS_CAPTION | WS_SYSMENU, CW_USEDEFAULT, CW_USEDEFAULT,
                                   460, 300, Host, nullptr, ::GetModuleHandleW(nullptr), nullptr);
        if (Dialog == nullptr) {
            return {};
        }
        const HFONT font = static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
        Child(Dialog, L"STATIC", L"Select reader from following:", SS_LEFT, {10, 10, 420, 16}, 0,
              font);
        List = Child(Dialog, WC_LISTVIEWW, L"",
                     WS_BORDER | LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS, {10, 30, 425, 185},
                     100, font);
        ListView_SetExtendedListViewStyle(List, LVS_EX_FULLROWSELECT);
        const wchar_t* headers[] = {L"Reader", L"State", L"ATR"};
        const int widths[] = {200, 80, 140};
        for (int column = 0; column < 3; ++column) {
            LVCOLUMNW header{};
            header.mask = LVCF_TEXT | LVCF_WIDTH;
            header.pszText = const_cast<wchar_t*>(headers[column]);
            header.cx = widths[column];
            ::SendMessageW(List, LVM_INSERTCOLUMNW, static_cast<WPARAM>(column),
                           reinterpret_cast<LPARAM>(&header));
        }
        int row = 0;
        for (const TReaderRow& reader : ReaderRows()) {
            std::wstring cells[] = {core::WideOf(reader.Name), core::WideOf(reader.State),
                                    core::WideOf(reader.Atr)};
            LVITEMW item{};
            item.mask = LVIF_TEXT;
            item.iItem = row;
            item.pszText = cells[0].data();
            ::SendMessageW(List, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
            SetCellText(List, row, 1, cells[1]);
            SetCellText(List, row, 2, cells[2]);
            ++row;
        }
        // The current reader selected; with none of that name, no selection.
        DialogReader.clear();
        for (int i = 0; i < row; ++i) {
            if (RowName(i) == current) {
                ListView_SetItemState(List, i, LVIS_SELECTED | LVIS_FOCUSED,
                                      LVIS_SELECTED | LVIS_FOCUSED);
                DialogReader = current;
            }
        }
        OkButton = Child(Dialog, L"BUTTON", L"OK", BS_DEFPUSHBUTTON | WS_TABSTOP,
                         {270, 225, 80, 26}, IDOK, font);
        ::EnableWindow(OkButton, DialogReader.empty() ? FALSE : TRUE);
        // The states and ATRs are read again every second.
        ::SetTimer(Dialog, RefreshTimer, 1000, nullptr);
        Child(Dialog, L"BUTTON", L"Cancel", BS_PUSHBUTTON | WS_TABSTOP, {355, 225, 80, 26},
              IDCANCEL, font);
        RECT screen{};
        ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &screen, 0);
        ::SetWindowPos(Dialog, HWND_TOP, (screen.left + screen.right - 460) / 2,
                       (screen.top + screen.bottom - 300) / 2, 0, 0, SWP_NOSIZE);
        ::ShowWindow(Dialog, SW_SHOWNORMAL);
        ::SetForegroundWindow(Dialog);
        ::SetFocus(List);
        DialogDone = false;
        DialogChosen = false;
        MSG message;
        while (!DialogDone && ::GetMessageW(&message, nullptr, 0, 0) > 0) {
            if (!::IsDialogMessageW(Dialog, &message)) {
                ::TranslateMessage(&message);
                ::DispatchMessageW(&message);
            }
        }
        const std::string chosen = DialogChosen ? DialogReader : std::string();
        ::DestroyWindow(Dialog);
        Dialog = nullptr;
        List = nullptr;
        return chosen;
    }

    std::string RowName(int row) const {
        wchar_t name[512] = {};
        LVITEMW cell{};
        cell.iSubItem = 0;
        cell.pszText = name;
        cell.cchTextMax = ARRAYSIZE(name);
        ::SendMessageW(List, LVM_GETITEMTEXTW, static_cast<WPARAM>(row),
                       reinterpret_cast<LPARAM>(&cell));
        return core::Utf8Of(name);
    }

    void SelectionChanged() {
        const int selected = ListView_GetNextItem(List, -1, LVNI_SELECTED);
        if (selected >= 0) {
            DialogReader = RowName(selected);
        }
        ::EnableWindow(OkButton, DialogReader.empty() ? FALSE : TRUE);
    }

    void RefreshRows() {
        const std::vector<TReaderRow> rows = ReaderRows();
        const int count = ListView_GetItemCount(List);
        for (int i = 0; i < count; ++i) {
            const std::string name = RowName(i);
            for (const TReaderRow& reader : rows) {
                if (reader.Name == name) {
                    std::wstring state = core::WideOf(reader.State);
                    std::wstring atr = core::WideOf(reader.Atr);
                    SetCellText(List, i, 1, state);
                    SetCellText(List, i, 2, atr);
                }
            }
        }
    }

    static TState* Of(HWND window) {
        return reinterpret_cast<TState*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    }

    static LRESULT CALLBACK HostProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        TState* state = Of(window);
        if (state == nullptr) {
            return ::DefWindowProcW(window, message, wParam, lParam);
        }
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
        case MenuMessage:
            state->ShowMenu();
            return 0;
        case CloseModalMessage:
            ::EndMenu();
            if (state->Dialog != nullptr) {
                state->DialogDone = true;
            }
            return 0;
        case ChooseMessage: {
            auto* request = reinterpret_cast<TReaderRequest*>(lParam);
            request->Chosen = state->RunReaderDialog(request->Current);
            return 0;
        }
        case EndMessage:
            ::PostQuitMessage(0);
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
        case WM_CTLCOLORSTATIC:
            ::SetBkMode(reinterpret_cast<HDC>(wParam), TRANSPARENT);
            return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_BTNFACE));
        default:
            return ::DefWindowProcW(window, message, wParam, lParam);
        }
    }

    static LRESULT CALLBACK DialogProcedure(HWND window, UINT message, WPARAM wParam,
                                            LPARAM lParam) {
        TState* state = Of(::GetWindow(window, GW_OWNER));
        if (state != nullptr) {
            if (message == WM_COMMAND && LOWORD(wParam) == IDOK && state->DialogReader.empty()) {
                return 0; // nothing chosen yet: OK stays without effect, as its button is off
            }
            if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
                state->DialogChosen = LOWORD(wParam) == IDOK;
                state->DialogDone = true;
                return 0;
            }
            if (message == WM_NOTIFY &&
                reinterpret_cast<NMHDR*>(lParam)->code == static_cast<UINT>(LVN_ITEMCHANGED)) {
                state->SelectionChanged();
                return 0;
            }
            if (message == WM_NOTIFY &&
                reinterpret_cast<NMHDR*>(lParam)->code == static_cast<UINT>(NM_DBLCLK) &&
                !state->DialogReader.empty()) {
                state->DialogChosen = true;
                state->DialogDone = true;
                return 0;
            }
            if (message == WM_TIMER && wParam == RefreshTimer) {
                state->RefreshRows();
                return 0;
            }
            if (message == WM_CLOSE) {
                state->DialogDone = true;
                return 0;
            }
        }
        return ::DefWindowProcW(window, message, wParam, lParam);
    }

    // On the desktop's thread: classes, windows, icon; false when no window can be made (no
    // window station: a service, a display-less Wine).
    bool Make() {
        const HINSTANCE instance = ::GetModuleHandleW(nullptr);
        INITCOMMONCONTROLSEX controls{sizeof controls, ICC_LISTVIEW_CLASSES};
        ::InitCommonControlsEx(&controls);
        WNDCLASSW host{};
        host.lpfnWndProc = &HostProcedure;
        host.hInstance = instance;
        host.lpszClassName = HostClass;
        WNDCLASSW about{};
        about.lpfnWndProc = &AboutProcedure;
        about.hInstance = instance;
        about.hbrBackground = ::GetSysColorBrush(COLOR_BTNFACE);
        about.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)) /* IDC_ARROW */;
        about.hIcon = ::LoadIconW(nullptr, MAKEINTRESOURCEW(32512)) /* IDI_APPLICATION */;
        about.lpszClassName = AboutClass;
        WNDCLASSW dialog = about;
        dialog.lpfnWndProc = &DialogProcedure;
        dialog.lpszClassName = DialogClass;
        ::RegisterClassW(&host);
        ::RegisterClassW(&about);
        ::RegisterClassW(&dialog);
        Host = ::CreateWindowExW(0, HostClass, L"TalJsCard", 0, 0, 0, 0, 0, nullptr, nullptr,
                                 instance, nullptr);
        if (Host == nullptr) {
            return false;
        }
        ::SetWindowLongPtrW(Host, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        TaskbarCreated = ::RegisterWindowMessageW(L"TaskbarCreated");
        Menu = ::CreateMenu();
        const HMENU popup = ::CreatePopupMenu();
        ::AppendMenuW(popup, MF_STRING, MenuAbout, L"A propos");
        ::AppendMenuW(popup, MF_SEPARATOR, 0, nullptr);
        ::AppendMenuW(popup, MF_STRING, MenuQuit, L"Quitter");
        ::AppendMenuW(Menu, MF_POPUP, reinterpret_cast<UINT_PTR>(popup), L"");
        MakeAboutWindow();
        AddIcon();
        return true;
    }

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
    FState->Version = version;
    FState->OnQuit = std::move(onQuit);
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
        if (!made) {
            return;
        }
        MSG message;
        while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
        state->Unmake();
    });
    ::WaitForSingleObject(ready, INFINITE);
    ::CloseHandle(ready);
}

TTrayDesktop::~TTrayDesktop() {
    FState->Closing = true;
    if (FState->Host != nullptr) {
        ::PostMessageW(FState->Host, CloseModalMessage, 0, 0);
        ::PostMessageW(FState->Host, EndMessage, 0, 0);
    }
    if (FThread.joinable()) {
        FThread.join();
    }
}

bool TTrayDesktop::Active() const {
    return FState->Host != nullptr;
}

bool TTrayDesktop::HasIcon() const {
    return FState->IconShown;
}

void TTrayDesktop::SetLog(std::function<void(const std::string& line)> log) {
    const std::lock_guard lock(FLogLock);
    FLog = std::move(log);
}

void TTrayDesktop::ShowAlert(const std::string& message) {
    {
        const std::lock_guard lock(FLogLock);
        if (FLog) {
            FLog("Alerte : " + message);
        }
    }
    if (FState->Host == nullptr ||
        ::PostMessageW(FState->Host, AlertMessage, 0,
                       reinterpret_cast<LPARAM>(new std::wstring(core::WideOf(message)))) == 0) {
        WriteAlertLine(std::cerr, message);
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
