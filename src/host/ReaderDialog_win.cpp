/*
 * Shows a window in which the user picks a smart-card reader, and returns the reader's name or an
 * empty text. Run creates the window and pumps messages until the dialog is done; TDialog holds
 * the state and handles each message. The list of readers is built from the checked groups and the
 * ATR filter, and a timer refreshes the state and ATR of the rows shown. Changes made by the code
 * itself are marked by FFilling, so they are not taken for the user's. Close may end the dialog
 * from elsewhere by posting a message.
 */
#include "host/ReaderDialog_win.h"

#include "core/Text.h"
#include "core/WideText.h"
#include "dialog/GroupSelection.h"
#include "dialog/ReaderStateText.h"
#include "pcsc/SCardContext.h"
#include "pcsc/TAtr.h"
#include "pcsc/VASBase.h"

#include <windows.h>

#include <commctrl.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace tal::host {

namespace {

constexpr const wchar_t* DialogClass = L"TalJsCardReaderDialog";
constexpr UINT_PTR RefreshTimer = 1;
// Posted once the group list has handled a key: wParam, the row to take as checked when its box
// is still in the third state.
constexpr UINT TakeSomeMessage = WM_APP + 1;

// The numbers start at 100 to stay clear of IDOK and IDCANCEL, which arrive through the same
// WM_COMMAND.
enum TControl : int {
    ReaderList = 100,
    GroupList,
    Pages,
    MoreButton,
    SelectAllButton,
    DeselectAllButton,
    AtrEdit,
    MaskEdit,
    CopyButton,
    AtrCount,
    MaskCount,
    GroupsLabel,
    AtrLabel,
    MaskLabel,
    CopyLabel
};

constexpr int Width = 470;
constexpr int HeightWithoutGroups = 330;
// Added to the height while the groups are shown: 330 + 150 = 480.
constexpr int GroupSectionHeight = 150;

// Nothing without a context: the service's calls are not even tried (a Wine without a
// smart-card back end stops the program at the first call it does not implement).
std::vector<std::string> GroupNames(SCARDCONTEXT context) {
    if (context == 0) {
        return {};
    }
    DWORD length = 0;
    // Asked twice: without a buffer the service gives only the length needed, then the second call
    // fills a buffer of that size. A failure of either gives no groups.
    if (pcsc::SCardLib().SCardListReaderGroups(context, nullptr, &length) != SCARD_S_SUCCESS ||
        length == 0) {
        return {};
    }
    std::vector<char> buffer(length);
    if (pcsc::SCardLib().SCardListReaderGroups(context, buffer.data(), &length) !=
        SCARD_S_SUCCESS) {
        return {};
    }
    return pcsc::NamesOfMultiString(buffer);
}

// None of no group (where the service would list every reader).
std::vector<std::string> ReadersOfGroups(SCARDCONTEXT context,
                                         const std::vector<std::string>& groups) {
    if (context == 0 || groups.empty()) {
        return {};
    }
    return pcsc::ListedReaderNames(context, groups);
}

// One line of the reader list. ReadRow fills it in place; State and Atr stay empty when the reader
// cannot be asked.
struct TReaderRow {
    std::string Name;
    std::string State;
    pcsc::TAtr Atr;
};

// The reader's state and ATR into row (TAtr is not copied).
void ReadRow(SCARDCONTEXT context, TReaderRow& row) {
    if (context == 0) {
        return;
    }
    SCARD_READERSTATE state{};
    // Points into row.Name, which must not change before the call below returns.
    state.szReader = row.Name.c_str();
    // "Unaware" with a timeout of 0 makes the service answer at once with the present state
    // instead of waiting for a change.
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    if (pcsc::SCardLib().SCardGetStatusChange(context, 0, &state, 1) == SCARD_S_SUCCESS) {
        row.State = dialog::ReaderStateText(pcsc::StatesFromFlags(state.dwEventState));
        row.Atr.SetFromReaderState(state);
    }
}

std::wstring TextOf(HWND window) {
    // One more character than the text, for the closing null that GetWindowTextW writes. The count
    // it returns leaves the null out, so the resize drops it again.
    std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(
        ::GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

// The wide forms of the list's calls (the build names the ANSI ones by default).
void SetCell(HWND list, int row, int column, const std::string& utf8) {
    // The message wants a writable pointer, so the wide text is held in a local that lives until
    // SendMessageW returns.
    std::wstring text = core::WideOf(utf8);
    LVITEMW cell{};
    cell.iSubItem = column;
    cell.pszText = text.data();
    ::SendMessageW(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(row),
                   reinterpret_cast<LPARAM>(&cell));
}

std::string Cell(HWND list, int row, int column) {
    // A longer text is cut to 511 characters and the closing null. Reader names and ATRs are read
    // back from the list through here.
    wchar_t text[512] = {};
    LVITEMW cell{};
    cell.iSubItem = column;
    cell.pszText = text;
    cell.cchTextMax = ARRAYSIZE(text);
    ::SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row),
                   reinterpret_cast<LPARAM>(&cell));
    return core::Utf8Of(text);
}

void AddRow(HWND list, const std::string& first) {
    std::wstring text = core::WideOf(first);
    LVITEMW item{};
    item.mask = LVIF_TEXT;
    // The present count is the index after the last row, so the row is added at the end.
    item.iItem = ListView_GetItemCount(list);
    item.pszText = text.data();
    ::SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
}

// A group's check box as the list view shows it: the index of its state image, 1 unchecked,
// 2 checked (the list view's own two), 3 some of its readers listed (drawn below).
constexpr UINT BoxUnchecked = 1;
constexpr UINT BoxChecked = 2;
constexpr UINT BoxSome = 3;

UINT BoxOf(dialog::TGroupCheck check) {
    switch (check) {
    case dialog::TGroupCheck::gcChecked:
        return BoxChecked;
    case dialog::TGroupCheck::gcSome:
        return BoxSome;
    case dialog::TGroupCheck::gcUnchecked:
        break;
    }
    return BoxUnchecked;
}

// Any other index counts as unchecked, including 0, which a row has while no state image is set.
dialog::TGroupCheck CheckOf(UINT box) {
    return box == BoxChecked ? dialog::TGroupCheck::gcChecked
           : box == BoxSome  ? dialog::TGroupCheck::gcSome
                             : dialog::TGroupCheck::gcUnchecked;
}

UINT BoxAt(HWND list, int row) {
    // The list view keeps the state image's index in bits 12 to 15 of the item state: 0x2000
    // masked and shifted gives 2, a checked box.
    return (ListView_GetItemState(list, row, LVIS_STATEIMAGEMASK) & LVIS_STATEIMAGEMASK) >> 12;
}

// The three boxes as the system draws check boxes: empty, checked, and the third state of a
// three-state check box, in the list view's state images (which it owns from then on).
void UseThreeStateBoxes(HWND list) {
    const int size = ::GetSystemMetrics(SM_CXSMICON);
    const HIMAGELIST images = ImageList_Create(size, size, ILC_COLOR24 | ILC_MASK, 3, 0);
    const HDC screen = ::GetDC(list);
    const HDC drawing = ::CreateCompatibleDC(screen);
    // The order matters: state images are counted from 1, so the first picture is shown for
    // BoxUnchecked, the second for BoxChecked and the third for BoxSome.
    const UINT looks[] = {DFCS_BUTTONCHECK, DFCS_BUTTONCHECK | DFCS_CHECKED,
                          DFCS_BUTTON3STATE | DFCS_CHECKED};
    for (const UINT look : looks) {
        const HBITMAP picture = ::CreateCompatibleBitmap(screen, size, size);
        const HGDIOBJ before = ::SelectObject(drawing, picture);
        RECT whole{0, 0, size, size};
        // A colour the boxes do not use: ImageList_AddMasked makes each pixel of it transparent,
        // so the row's own background shows around the box.
        const COLORREF background = RGB(255, 0, 255);
        const HBRUSH brush = ::CreateSolidBrush(background);
        ::FillRect(drawing, &whole, brush);
        ::DeleteObject(brush);
        // Two pixels are left free on each side: a 16-pixel icon holds a 12-pixel box.
        RECT box{2, 2, size - 2, size - 2};
        ::DrawFrameControl(drawing, &box, DFC_BUTTON, look | DFCS_FLAT);
        ::SelectObject(drawing, before);
        // The picture has been taken out of the drawing context first, because a bitmap still
        // selected there cannot be used by the image list. The list copies it, so it can be
        // deleted afterwards.
        ImageList_AddMasked(images, picture, background);
        ::DeleteObject(picture);
    }
    ::DeleteDC(drawing);
    ::ReleaseDC(list, screen);
    if (const HIMAGELIST own = ListView_SetImageList(list, images, LVSIL_STATE)) {
        ImageList_Destroy(own); // the list view's two, made for its check boxes
    }
}

// The dialog's state and its message handling. The window keeps a bare pointer to this object, so
// the object must stay in place until the window is destroyed. Make has to succeed before the
// other methods have controls to work on.
class TDialog {
public:
    explicit TDialog(std::string current) : FReaderName(std::move(current)) {}

    HWND Make(HWND owner);
    // Done ends the message loop in Run; Chosen then tells a confirmed choice from a cancelled
    // one.
    bool Done() const { return FDone; }
    bool Chosen() const { return FChosen; }
    const std::string& ReaderName() const { return FReaderName; }
    LRESULT Handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

private:
    HWND Item(int id) const { return ::GetDlgItem(FWindow, id); }
    HWND Control(const wchar_t* kind, const wchar_t* text, DWORD style, RECT place, int id);
    void ShowPage(int page);
    void SetShowGroups(bool show);
    void FillGroups();
    std::vector<dialog::TGroupCheck> GroupBoxes() const;
    void ShowGroupChecks();
    void GroupBoxChanged();
    void TakeSomeAsChecked(int row);
    void FillReaderList();
    void RefreshRows();
    void SelectionChanged();
    void AcceptAtrText();
    void AcceptMaskText();
    void ShowByteCount(int edit, int label);
    void CopyAtrFromSelectedReader();

    HWND FWindow = nullptr;
    HFONT FFont = nullptr;
    pcsc::TSCardContext FContext;
    // The last accepted ATR and mask; with a length of 0 it filters nothing.
    pcsc::TAtr FFilter;
    // Empty until FillGroups has run; the list stays empty as long as it is.
    std::optional<dialog::TGroupSelection> FGroupSelection;
    std::vector<std::string> FAllReaders; // the service's readers, in its order
    // Starts as the caller's present reader and then follows the selection. Run returns it only
    // when Chosen is true.
    std::string FReaderName;
    bool FShowGroups = false;
    // True while the code changes the lists itself. The list views report such changes like the
    // user's, and Handle would otherwise react to its own work.
    bool FFilling = false;
    bool FDone = false;
    bool FChosen = false;
};

// place is not a true rectangle: right and bottom carry the width and the height. For a child
// window the menu argument carries the control's id, by which Item finds it later.
HWND TDialog::Control(const wchar_t* kind, const wchar_t* text, DWORD style, RECT place, int id) {
    const HWND control = ::CreateWindowExW(0, kind, text, WS_CHILD | WS_VISIBLE | style, place.left,
                                           place.top, place.right, place.bottom, FWindow,
                                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                           ::GetModuleHandleW(nullptr), nullptr);
    ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(FFont), TRUE);
    return control;
}

HWND TDialog::Make(HWND owner) {
    FWindow =
        ::CreateWindowExW(WS_EX_DLGMODALFRAME, DialogClass, L"Select reader",
                          WS_POPUP | WS_CAPTION | WS_SYSMENU, CW_USEDEFAULT, CW_USEDEFAULT, Width,
                          HeightWithoutGroups, owner, nullptr, ::GetModuleHandleW(nullptr), this);
    // Messages sent while the window is being created find no object in its user data yet, so
    // DialogProcedure leaves them to the system.
    if (FWindow == nullptr) {
        return nullptr;
    }
    ::SetWindowLongPtrW(FWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    // A stock font belongs to the system and is not deleted with the dialog.
    FFont = static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
    try {
        FContext = pcsc::TSCardContext::Establish(SCARD_SCOPE_USER);
    } catch (const std::exception&) {
        // no service: the lists stay empty
    }
    Control(L"STATIC", L"Select reader from following:", SS_LEFT, {10, 8, 440, 16}, 0);
    const HWND pages =
        Control(WC_TABCONTROLW, L"", WS_CLIPSIBLINGS, {8, 28, Width - 24, 230}, Pages);
    // Each tab is inserted at the present count, so "Readers" is page 0 and "ATR filter" page 1,
    // the numbers ShowPage goes by.
    for (const wchar_t* name : {L"Readers", L"ATR filter"}) {
        TCITEMW tab{};
        tab.mask = TCIF_TEXT;
        tab.pszText = const_cast<wchar_t*>(name);
        ::SendMessageW(pages, TCM_INSERTITEMW,
                       static_cast<WPARAM>(::SendMessageW(pages, TCM_GETITEMCOUNT, 0, 0)),
                       reinterpret_cast<LPARAM>(&tab));
    }
    const HWND readers = Control(
        WC_LISTVIEWW, L"", WS_BORDER | WS_TABSTOP | LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS,
        {18, 58, Width - 44, 150}, ReaderList);
    ListView_SetExtendedListViewStyle(readers, LVS_EX_FULLROWSELECT);
    const wchar_t* headers[] = {L"Reader", L"State", L"ATR"};
    const int widths[] = {190, 80, 150};
    for (int column = 0; column < 3; ++column) {
        LVCOLUMNW header{};
        header.mask = LVCF_TEXT | LVCF_WIDTH;
        header.pszText = const_cast<wchar_t*>(headers[column]);
        header.cx = widths[column];
        ::SendMessageW(readers, LVM_INSERTCOLUMNW, static_cast<WPARAM>(column),
                       reinterpret_cast<LPARAM>(&header));
    }
    Control(L"BUTTON", L"&More >>", BS_PUSHBUTTON | WS_TABSTOP, {18, 222, 90, 24}, MoreButton);
    Control(L"STATIC", L"Reader groups :", SS_LEFT, {18, 266, 200, 16}, GroupsLabel);
    const HWND groups =
        Control(WC_LISTVIEWW, L"", WS_BORDER | WS_TABSTOP | LVS_REPORT | LVS_NOCOLUMNHEADER,
                {18, 284, 300, 110}, GroupList);
    // The check-box style makes the list view create its own two images, so it comes first;
    // UseThreeStateBoxes then replaces and destroys them.
    ListView_SetExtendedListViewStyle(groups, LVS_EX_CHECKBOXES | LVS_EX_FULLROWSELECT);
    UseThreeStateBoxes(groups);
    LVCOLUMNW column{};
    column.mask = LVCF_WIDTH;
    column.cx = 270;
    ::SendMessageW(groups, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&column));
    Control(L"BUTTON", L"&Select All", BS_PUSHBUTTON | WS_TABSTOP, {330, 284, 110, 24},
            SelectAllButton);
    Control(L"BUTTON", L"&Deselect All", BS_PUSHBUTTON | WS_TABSTOP, {330, 314, 110, 24},
            DeselectAllButton);
    Control(L"STATIC", L"ATR Hex String", SS_LEFT, {18, 62, 300, 16}, AtrLabel);
    Control(L"EDIT", L"", WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, {18, 80, 360, 22}, AtrEdit);
    Control(L"STATIC", L"0", SS_LEFT, {388, 83, 50, 16}, AtrCount);
    Control(L"STATIC", L"ATR Mask Hex String", SS_LEFT, {18, 112, 300, 16}, MaskLabel);
    Control(L"EDIT", L"", WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, {18, 130, 360, 22}, MaskEdit);
    Control(L"STATIC", L"0", SS_LEFT, {388, 133, 50, 16}, MaskCount);
    Control(L"STATIC", L"Copy from selected reader", SS_LEFT, {18, 170, 170, 16}, CopyLabel);
    Control(L"BUTTON", L"Co&py", BS_PUSHBUTTON | WS_TABSTOP, {190, 166, 80, 24}, CopyButton);
    // Made at 0, 0 because SetShowGroups, called below, puts both buttons at the bottom of the
    // window.
    Control(L"BUTTON", L"&OK", BS_DEFPUSHBUTTON | WS_TABSTOP, {0, 0, 90, 26}, IDOK);
    Control(L"BUTTON", L"&Cancel", BS_PUSHBUTTON | WS_TABSTOP, {0, 0, 90, 26}, IDCANCEL);
    // The pages' frame under every control drawn on it.
    ::SetWindowPos(pages, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    // Starting from true keeps the call below from returning early as "no change": that call gives
    // the window, the pages and the two buttons their size and place.
    FShowGroups = true; // as designed; hidden before the dialog is shown
    SetShowGroups(false);
    // The groups come before the readers, since FillReaderList lists only readers that the group
    // selection lets through.
    FillGroups();
    FillReaderList();
    ShowPage(0);
    RECT screen{};
    ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &screen, 0);
    // Centred in the work area: with edges at 0 and 1920 and a window 480 wide, the left edge is
    // (0 + 1920 - 480) / 2 = 720.
    RECT frame{};
    ::GetWindowRect(FWindow, &frame);
    ::SetWindowPos(FWindow, HWND_TOP, (screen.left + screen.right - (frame.right - frame.left)) / 2,
                   (screen.top + screen.bottom - (frame.bottom - frame.top)) / 2, 0, 0, SWP_NOSIZE);
    ::SetTimer(FWindow, RefreshTimer, 1000, nullptr); // the ATRs read again every second
    return FWindow;
}

// The controls are children of the window, not of the tab control, so changing the page means
// showing one set and hiding the other. The group controls need both page 0 and FShowGroups. OK is
// enabled here only on page 0 with a reader name at hand.
void TDialog::ShowPage(int page) {
    const int readers[] = {ReaderList, MoreButton};
    const int groups[] = {GroupsLabel, GroupList, SelectAllButton, DeselectAllButton};
    const int filter[] = {AtrLabel, AtrEdit,   AtrCount,  MaskLabel,
                          MaskEdit, MaskCount, CopyLabel, CopyButton};
    for (const int id : readers) {
        ::ShowWindow(Item(id), page == 0 ? SW_SHOW : SW_HIDE);
    }
    for (const int id : groups) {
        ::ShowWindow(Item(id), page == 0 && FShowGroups ? SW_SHOW : SW_HIDE);
    }
    for (const int id : filter) {
        ::ShowWindow(Item(id), page == 1 ? SW_SHOW : SW_HIDE);
    }
    ::SendMessageW(Item(Pages), TCM_SETCURSEL, static_cast<WPARAM>(page), 0);
    // The edits start from the accepted filter, so text that was refused earlier does not come
    // back.
    if (page == 1) {
        ::SetWindowTextW(Item(AtrEdit), core::WideOf(FFilter.Hex()).c_str());
        ::SetWindowTextW(Item(MaskEdit), core::WideOf(FFilter.MaskHex()).c_str());
    }
    ::EnableWindow(Item(IDOK), page == 0 && !FReaderName.empty() ? TRUE : FALSE);
}

void TDialog::SetShowGroups(bool show) {
    if (show == FShowGroups) {
        return;
    }
    FShowGroups = show;
    ::SetWindowTextW(Item(MoreButton), show ? L"&Less <<" : L"&More >>");
    // This is the height of the client area: 330 without the groups, 480 with them.
    // AdjustWindowRectEx adds the caption and the frame, and the buttons sit 40 above the bottom,
    // at 290 or 440.
    const int height = HeightWithoutGroups + (show ? GroupSectionHeight : 0);
    RECT client{0, 0, Width, height};
    ::AdjustWindowRectEx(&client, WS_POPUP | WS_CAPTION | WS_SYSMENU, FALSE, WS_EX_DLGMODALFRAME);
    ::SetWindowPos(FWindow, nullptr, 0, 0, client.right - client.left, client.bottom - client.top,
                   SWP_NOMOVE | SWP_NOZORDER);
    ::SetWindowPos(Item(Pages), nullptr, 8, 28, Width - 16, height - 78, SWP_NOZORDER);
    ::SetWindowPos(Item(IDOK), nullptr, Width - 200, height - 40, 90, 26, SWP_NOZORDER);
    ::SetWindowPos(Item(IDCANCEL), nullptr, Width - 100, height - 40, 90, 26, SWP_NOZORDER);
    const int page = static_cast<int>(::SendMessageW(Item(Pages), TCM_GETCURSEL, 0, 0));
    // The page is applied again because FShowGroups decides which controls it shows. The tab
    // control answers -1 when no tab is selected, which is taken as the first.
    ShowPage(page < 0 ? 0 : page);
    // Controls moved into the new part of the window are drawn again there.
    ::RedrawWindow(FWindow, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

// The groups and their readers as the dialog opens, each group checked.
void TDialog::FillGroups() {
    FFilling = true;
    const HWND list = Item(GroupList);
    ListView_DeleteAllItems(list);
    std::vector<dialog::TReaderGroup> groups;
    const std::vector<std::string> names = GroupNames(FContext.Handle());
    for (const std::string& name : names) {
        AddRow(list, name);
        groups.push_back({name, ReadersOfGroups(FContext.Handle(), {name})});
    }
    // FillReaderList walks this list and not the groups, so a reader that is in two groups is not
    // listed once for each.
    FAllReaders = ReadersOfGroups(FContext.Handle(), names);
    FGroupSelection.emplace(std::move(groups));
    FFilling = false;
    // Called after the selection exists, as it reads the checks from there.
    ShowGroupChecks();
}

// One entry for each row from the top, in the order in which FillGroups gave the groups to
// FGroupSelection; the two must stay in step.
std::vector<dialog::TGroupCheck> TDialog::GroupBoxes() const {
    std::vector<dialog::TGroupCheck> boxes;
    const HWND list = Item(GroupList);
    for (int row = 0; row < ListView_GetItemCount(list); ++row) {
        boxes.push_back(CheckOf(BoxAt(list, row)));
    }
    return boxes;
}

void TDialog::ShowGroupChecks() {
    // The former value is put back at the end rather than false, so a caller that is itself
    // filling stays marked.
    const bool filling = FFilling;
    FFilling = true;
    const HWND list = Item(GroupList);
    const std::vector<dialog::TGroupCheck> checks = FGroupSelection->Checks();
    for (std::size_t row = 0; row < checks.size(); ++row) {
        ListView_SetItemState(list, static_cast<int>(row),
                              INDEXTOSTATEIMAGEMASK(BoxOf(checks[row])), LVIS_STATEIMAGEMASK);
    }
    FFilling = filling;
}

// The user checked or unchecked a group: the list follows, then every box shows it.
void TDialog::GroupBoxChanged() {
    if (!FGroupSelection) {
        return; // before the groups are listed
    }
    // The boxes are read first, the list is filled from the new selection, and the boxes are
    // written last, because a change in one group can alter how the others show.
    FGroupSelection->Apply(GroupBoxes());
    FillReaderList();
    ShowGroupChecks();
}

// A box in the third state, clicked or toggled with the space bar, becomes checked (the list
// view toggles only its own two states).
void TDialog::TakeSomeAsChecked(int row) {
    const HWND list = Item(GroupList);
    if (row >= 0 && BoxAt(list, row) == BoxSome) {
        // FFilling is not set here on purpose: the change is reported like a click and leads to
        // GroupBoxChanged, which updates the selection and the list.
        ListView_SetItemState(list, row, INDEXTOSTATEIMAGEMASK(BoxChecked), LVIS_STATEIMAGEMASK);
    }
}

// Builds the list anew: a reader must be let through by the groups and, if a filter is set, match
// it by ATR. Each reader is asked for its state on the way, since the filter needs the ATR.
void TDialog::FillReaderList() {
    FFilling = true;
    const HWND list = Item(ReaderList);
    ListView_DeleteAllItems(list);
    // Counts the rows added, not the readers walked; a skipped reader must not move the index that
    // SetCell uses.
    int row = 0;
    for (const std::string& name : FAllReaders) {
        if (!FGroupSelection || !FGroupSelection->Lists(name)) {
            continue;
        }
        TReaderRow reader;
        reader.Name = name;
        ReadRow(FContext.Handle(), reader);
        if (FFilter.Length() > 0 && !FFilter.Matches(reader.Atr)) {
            continue;
        }
        AddRow(list, reader.Name);
        SetCell(list, row, 1, reader.State);
        SetCell(list, row, 2, reader.Atr.Hex());
        // The chosen reader is selected again after each refill, whatever the case of its name. If
        // it is not listed, FReaderName still keeps it.
        if (core::SameTextNoCase(reader.Name, FReaderName)) {
            ListView_SetItemState(list, row, LVIS_SELECTED | LVIS_FOCUSED,
                                  LVIS_SELECTED | LVIS_FOCUSED);
        }
        ++row;
    }
    FFilling = false;
}

// Only the State and ATR cells are rewritten, by the name in each row. No row is added or removed,
// so the selection stays, and the filter is not applied again.
void TDialog::RefreshRows() {
    const HWND list = Item(ReaderList);
    for (int row = 0; row < ListView_GetItemCount(list); ++row) {
        // A fresh row each time, so a reader that no longer answers shows empty cells instead of
        // its old values.
        TReaderRow reader;
        reader.Name = Cell(list, row, 0);
        ReadRow(FContext.Handle(), reader);
        SetCell(list, row, 1, reader.State);
        SetCell(list, row, 2, reader.Atr.Hex());
    }
}

void TDialog::SelectionChanged() {
    const HWND list = Item(ReaderList);
    // Gives -1 when no row is selected.
    const int selected = ListView_GetNextItem(list, -1, LVNI_SELECTED);
    if (selected >= 0) {
        FReaderName = Cell(list, selected, 0); // kept when the selection empties
    }
    ::EnableWindow(Item(IDOK), FReaderName.empty() ? FALSE : TRUE);
}

void TDialog::AcceptAtrText() {
    const std::string text = core::Utf8Of(TextOf(Item(AtrEdit)));
    // Both edits are written back from the filter afterwards, so they show what is in force,
    // whatever was typed.
    FFilter.SetHex(text);
    ::SetWindowTextW(Item(AtrEdit), core::WideOf(FFilter.Hex()).c_str());      // refused: the last
    ::SetWindowTextW(Item(MaskEdit), core::WideOf(FFilter.MaskHex()).c_str()); // accepted one
    FillReaderList();
}

void TDialog::AcceptMaskText() {
    FFilter.SetMaskHex(core::Utf8Of(TextOf(Item(MaskEdit))));
    ::SetWindowTextW(Item(MaskEdit), core::WideOf(FFilter.MaskHex()).c_str());
    // The list is filtered again only with a complete mask; until then it keeps its rows and the
    // user hears a warning.
    if (FFilter.MaskComplete()) {
        FillReaderList();
    } else {
        ::MessageBeep(MB_ICONWARNING); // "ATR Mask is of different length than ATR !!!"
    }
}

void TDialog::ShowByteCount(int edit, int label) {
    // A negative count stands for text that is not valid hex and is shown as "xxx".
    const int count = pcsc::HexByteCount(core::Utf8Of(TextOf(Item(edit))));
    ::SetWindowTextW(Item(label), count < 0 ? L"xxx" : std::to_wstring(count).c_str());
}

void TDialog::CopyAtrFromSelectedReader() {
    const HWND list = Item(ReaderList);
    const int selected = ListView_GetNextItem(list, -1, LVNI_SELECTED);
    if (selected < 0) {
        return;
    }
    // Takes the ATR as the list shows it, in column 2, without asking the reader again.
    FFilter.SetHex(Cell(list, selected, 2));
    ::SetWindowTextW(Item(AtrEdit), core::WideOf(FFilter.Hex()).c_str());
    ::SetWindowTextW(Item(MaskEdit), core::WideOf(FFilter.MaskHex()).c_str());
    FillReaderList();
}

// Handles the messages of the window and its controls, and runs inside the loop in Run. Nothing
// here destroys the window: ending the dialog only sets FDone, and Run does the rest.
LRESULT TDialog::Handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_COMMAND: {
        // The low word is the control's id; for an edit the high word tells which event it
        // reports.
        const int id = LOWORD(wParam);
        const HWND focus = ::GetFocus();
        // IsDialogMessageW turns Enter into IDOK wherever the focus is, so the focus tells an
        // Enter in an edit from a confirmed choice.
        if (id == IDOK && (focus == Item(AtrEdit) || focus == Item(MaskEdit))) {
            // Enter in an edit takes its text, as on Linux; the dialog stays.
            focus == Item(AtrEdit) ? AcceptAtrText() : AcceptMaskText();
            return 0;
        }
        if (id == IDOK && !FReaderName.empty()) {
            // Set along with FDone: without it Run would return an empty text, as after Cancel.
            FChosen = true;
            FDone = true;
        } else if (id == IDCANCEL) {
            FDone = true;
        } else if (id == MoreButton) {
            SetShowGroups(!FShowGroups);
        } else if (id == SelectAllButton || id == DeselectAllButton) {
            // The list and the boxes are then brought up to date by hand, since no single box was
            // clicked.
            FGroupSelection->CheckAll(id == SelectAllButton);
            FillReaderList();
            ShowGroupChecks();
        } else if (id == CopyButton) {
            CopyAtrFromSelectedReader();
        } else if (id == AtrEdit && HIWORD(wParam) == EN_CHANGE) {
            ShowByteCount(AtrEdit, AtrCount);
        } else if (id == MaskEdit && HIWORD(wParam) == EN_CHANGE) {
            ShowByteCount(MaskEdit, MaskCount);
        } else if (id == AtrEdit && HIWORD(wParam) == EN_KILLFOCUS) {
            // Leaving the edit takes its text just as Enter does.
            AcceptAtrText();
        } else if (id == MaskEdit && HIWORD(wParam) == EN_KILLFOCUS) {
            AcceptMaskText();
        }
        return 0;
    }
    case WM_NOTIFY: {
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        if (header->idFrom == Pages && header->code == static_cast<UINT>(TCN_SELCHANGE)) {
            ShowPage(static_cast<int>(::SendMessageW(Item(Pages), TCM_GETCURSEL, 0, 0)));
        } else if (header->idFrom == ReaderList &&
                   header->code == static_cast<UINT>(LVN_ITEMCHANGED) && !FFilling) {
            // Reached only for the user's own selection; FillReaderList selects its row while
            // FFilling is set.
            SelectionChanged();
        } else if (header->idFrom == ReaderList && header->code == static_cast<UINT>(NM_DBLCLK) &&
                   !FReaderName.empty()) {
            // A double click confirms like OK, under the same condition that a name is known.
            FChosen = true;
            FDone = true;
        } else if (header->idFrom == GroupList &&
                   header->code == static_cast<UINT>(LVN_ITEMCHANGED) && !FFilling &&
                   (reinterpret_cast<const NMLISTVIEW*>(lParam)->uChanged & LVIF_STATE) != 0 &&
                   ((reinterpret_cast<const NMLISTVIEW*>(lParam)->uNewState ^
                     reinterpret_cast<const NMLISTVIEW*>(lParam)->uOldState) &
                    LVIS_STATEIMAGEMASK) != 0) {
            // Reached only when the state image bits differ: from unchecked to checked, 0x1000 ^
            // 0x2000 leaves 0x3000, while a change of focus or selection alone leaves 0 under the
            // mask.
            GroupBoxChanged(); // a group checked or unchecked
        } else if (header->idFrom == GroupList && header->code == static_cast<UINT>(NM_CLICK)) {
            LVHITTESTINFO hit{};
            hit.pt = reinterpret_cast<const NMITEMACTIVATE*>(lParam)->ptAction;
            // Only a click on the box itself counts; one on the group's name leaves the third
            // state alone.
            ListView_SubItemHitTest(Item(GroupList), &hit);
            if ((hit.flags & LVHT_ONITEMSTATEICON) != 0) {
                TakeSomeAsChecked(hit.iItem);
            }
        } else if (header->idFrom == GroupList && header->code == static_cast<UINT>(LVN_KEYDOWN) &&
                   reinterpret_cast<const NMLVKEYDOWN*>(lParam)->wVKey == VK_SPACE) {
            // After the list view's own handling of the key, which toggles its two states.
            const int row = ListView_GetNextItem(Item(GroupList), -1, LVNI_FOCUSED);
            if (row >= 0) {
                ::PostMessageW(FWindow, TakeSomeMessage, static_cast<WPARAM>(row), 0);
            }
        }
        return 0;
    }
    case WM_CTLCOLORSTATIC:
        // Labels on the pages' frame take its colour.
        ::SetBkMode(reinterpret_cast<HDC>(wParam), TRANSPARENT);
        // An empty brush paints nothing behind the text, so what lies under the label stays
        // visible.
        return reinterpret_cast<LRESULT>(::GetStockObject(NULL_BRUSH));
    case TakeSomeMessage:
        // The box is looked at again here; if the key has already moved it out of the third state,
        // nothing is done.
        TakeSomeAsChecked(static_cast<int>(wParam));
        return 0;
    case WM_TIMER:
        if (wParam == RefreshTimer) {
            RefreshRows();
        }
        return 0;
    case WM_CLOSE:
        // Closing counts as cancelling. Not passed on to the system, which would destroy the
        // window while Run still uses it.
        FDone = true;
        return 0;
    default:
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

LRESULT CALLBACK DialogProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Null until Make has stored the object.
    auto* dialog = reinterpret_cast<TDialog*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (dialog == nullptr) {
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
    return dialog->Handle(window, message, wParam, lParam);
}

} // namespace

// Returns only when the dialog has ended. An empty text means cancelled, closed, or that no window
// could be made.
std::string TReaderDialogWin::Run(void* owner, const std::string& current) {
    // A static local, so the window class is registered on the first call only and the result is
    // kept for later ones.
    static const ATOM registered = [] {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = &DialogProcedure;
        windowClass.hInstance = ::GetModuleHandleW(nullptr);
        windowClass.hbrBackground = ::GetSysColorBrush(COLOR_BTNFACE);
        windowClass.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)); // IDC_ARROW
        windowClass.lpszClassName = DialogClass;
        return ::RegisterClassW(&windowClass);
    }();
    if (registered == 0) {
        return {};
    }
    // Lives on the stack past DestroyWindow below, so messages sent during the destruction still
    // find it.
    TDialog dialog(current);
    const HWND window = dialog.Make(static_cast<HWND>(owner));
    if (window == nullptr) {
        return {};
    }
    // From here until it is cleared, Close can reach the window.
    FWindow = window;
    ::ShowWindow(window, SW_SHOWNORMAL);
    ::SetForegroundWindow(window);
    ::SetFocus(::GetDlgItem(window, ReaderList));
    MSG message;
    // Takes messages for all windows of this thread, not just the dialog's, so the others go on
    // being served. It also ends, without a choice, when GetMessageW reports a quit or an error.
    while (!dialog.Done() && ::GetMessageW(&message, nullptr, 0, 0) > 0) {
        // Gives the window a dialog's keys: Tab between controls, Enter as IDOK and Escape as
        // IDCANCEL.
        if (!::IsDialogMessageW(window, &message)) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
    }
    // Cleared before the window is destroyed, so a later Close finds null and posts nothing.
    FWindow = nullptr;
    ::DestroyWindow(window);
    return dialog.Chosen() ? dialog.ReaderName() : std::string();
}

void TReaderDialogWin::Close() {
    // Loaded once, so the handle tested is the one used. The message is posted, not sent, so the
    // caller does not wait and the dialog ends in its own thread's loop.
    if (void* window = FWindow.load(); window != nullptr) {
        ::PostMessageW(static_cast<HWND>(window), WM_CLOSE, 0, 0);
    }
}

} // namespace tal::host
