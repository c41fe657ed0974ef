// The Windows desktop shown as a user meets it, each view captured from the screen as a bitmap:
// the about window, an alert's balloon, the icon's menu and the reader dialog. Run under Wine on
// an X server (with a notification area for the icon):
//   desktop_shots_win.exe FOLDER
// Fails when a view could not be captured or the screen shows nothing where it should.
#include "host/TrayDesktop_win.h"

#include <windows.h>

#include <commctrl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The whole screen as a 24-bit bottom-up bitmap file; the number of distinct colours seen, so
// that a black or empty screen is told apart.
std::size_t CaptureScreen(const std::string& file) {
    const int width = ::GetSystemMetrics(SM_CXSCREEN);
    const int height = ::GetSystemMetrics(SM_CYSCREEN);
    const HDC screen = ::GetDC(nullptr);
    const HDC memory = ::CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    const HBITMAP bitmap = ::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    const HGDIOBJ previous = ::SelectObject(memory, bitmap);
    ::BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY);
    ::GdiFlush();
    const std::size_t stride = (static_cast<std::size_t>(width) * 3 + 3) & ~std::size_t{3};
    const std::size_t size = stride * static_cast<std::size_t>(height);
    BITMAPFILEHEADER header{};
    header.bfType = 0x4D42; // "BM"
    header.bfOffBits = sizeof header + sizeof info.bmiHeader;
    header.bfSize = static_cast<DWORD>(header.bfOffBits + size);
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(&header), sizeof header);
    out.write(reinterpret_cast<const char*>(&info.bmiHeader), sizeof info.bmiHeader);
    out.write(static_cast<const char*>(bits), static_cast<std::streamsize>(size));
    std::vector<bool> seen(1 << 12);
    std::size_t colours = 0;
    const auto* pixel = static_cast<const unsigned char*>(bits);
    for (std::size_t i = 0; i + 2 < size; i += 3) {
        const unsigned key =
            (pixel[i] >> 4) | ((pixel[i + 1] >> 4) << 4) | ((pixel[i + 2] >> 4) << 8);
        if (!seen[key]) {
            seen[key] = true;
            ++colours;
        }
    }
    ::SelectObject(memory, previous);
    ::DeleteObject(bitmap);
    ::DeleteDC(memory);
    ::ReleaseDC(nullptr, screen);
    return out ? colours : 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: desktop_shots_win FOLDER\n";
        return 2;
    }
    const std::string folder = argv[1];
    bool failed = false;
    // Each view's own window must be on the screen: found by its class, visible.
    const auto shown = [&](const wchar_t* windowClass, const char* what) {
        const HWND window = ::FindWindowW(windowClass, nullptr);
        const bool visible = window != nullptr && ::IsWindowVisible(window) != FALSE;
        std::cout << what << (visible ? " shown" : " NOT shown") << std::endl;
        failed = failed || !visible;
    };
    const auto shot = [&](const char* name) {
        // Time for the view to be drawn (Wine shows a balloon a moment after it is asked).
        std::this_thread::sleep_for(2500ms);
        const std::size_t colours = CaptureScreen(folder + "\\" + name + ".bmp");
        std::cout << name << ": " << colours << " colours" << std::endl;
        // The desktop's backdrop alone has one or two.
        if (colours < 4) {
            failed = true;
        }
    };
    std::atomic<bool> quit{false};
    auto owned = std::make_unique<tal::host::TTrayDesktop>("1.1.1", [&quit] { quit = true; });
    tal::host::TTrayDesktop& desktop = *owned;
    std::cout << "icon in the notification area: " << (desktop.HasIcon() ? "yes" : "no")
              << std::endl;
    desktop.ShowAbout();
    shot("about");
    shown(L"TalJsCardAbout", "the about window");
    desktop.HideWindow();
    desktop.ShowAlert("Aucun lecteur de carte connecté !");
    shot("balloon");
    // As a right click on the icon opens it: at the pointer, by the notification area.
    ::SetCursorPos(::GetSystemMetrics(SM_CXSCREEN) - 12, ::GetSystemMetrics(SM_CYSCREEN) - 10);
    desktop.OpenMenu();
    shot("menu");
    shown(L"#32768", "the menu"); // the system's class of popup menus
    desktop.CloseMenuAndDialogs();
    std::string chosen = "-";
    std::thread asking([&] { chosen = desktop.ChooseReader(""); });
    shot("reader-dialog");
    shown(L"TalJsCardReaderDialog", "the reader dialog");
    // As a user would: "More >>" for the group section, then the "ATR filter" page.
    if (const HWND dialog = ::FindWindowW(L"TalJsCardReaderDialog", nullptr); dialog != nullptr) {
        ::SendMessageW(::FindWindowExW(dialog, nullptr, L"BUTTON", L"&More >>"), BM_CLICK, 0, 0);
        shot("reader-dialog-groups");
        const HWND groups = ::FindWindowExW(dialog, nullptr, L"STATIC", L"Reader groups :");
        const bool groupsShown = groups != nullptr && ::IsWindowVisible(groups) != FALSE;
        std::cout << "the group section " << (groupsShown ? "shown" : "NOT shown") << std::endl;
        failed = failed || !groupsShown;
        ::SendMessageW(::FindWindowExW(dialog, nullptr, L"SysTabControl32", nullptr),
                       TCM_SETCURFOCUS, 1, 0);
        shot("reader-dialog-atr-filter");
        const HWND atr = ::FindWindowExW(dialog, nullptr, L"STATIC", L"ATR Hex String");
        const bool atrShown = atr != nullptr && ::IsWindowVisible(atr) != FALSE;
        std::cout << "the ATR filter page " << (atrShown ? "shown" : "NOT shown") << std::endl;
        failed = failed || !atrShown;
    }
    desktop.CloseMenuAndDialogs();
    asking.join();
    std::cout << "reader chosen: \"" << chosen << "\" (the dialog closed as Escape does)"
              << std::endl;
    // The session ending (log-off, shut-down): the program is asked to quit, and the system is
    // held until the desktop goes with the program.
    const HWND host = ::FindWindowW(L"TalJsCardTray", nullptr);
    std::atomic<bool> ended{false};
    std::thread ending([host, &ended] {
        ::SendMessageW(host, WM_ENDSESSION, TRUE, 0);
        ended = true;
    });
    for (int i = 0; i < 30 && !quit; ++i) {
        std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(300ms);
    const bool heldUntilDown = quit && !ended;
    owned.reset();
    ending.join();
    std::cout << "the session's end asks the program to quit and waits for it: "
              << (heldUntilDown && ended ? "yes" : "NO") << std::endl;
    failed = failed || !heldUntilDown || !ended;
    return failed || chosen != "" ? 1 : 0;
}
