/*
 * Shows readers, their states and ATRs in a list that the user narrows by group boxes and an ATR
 * filter. InitLists fills the group boxes and records the readers on offer; FillReaderList then
 * turns the boxes into a selection in resman and that selection into rows, and UpdateGroupChecks
 * sets the boxes back from the selection. Box changes, filter edits and the timer lead back to
 * this pair, in that order. FFilling mutes the widgets' change handlers while code, not the user,
 * alters them. FReaderName holds the choice and decides whether OK is enabled.
 */
#include "dialog/SelectReaderForm.h"

#include "core/Text.h"
#include "pcsc/ESCardError.h"
#include "pcsc/ReaderGroup.h"
#include "pcsc/VASBase.h"

#include <QApplication>
#include <QEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QToolTip>
#include <QTreeWidget>

#include <algorithm>

namespace tal::dialog {

using namespace pcsc;

namespace {

// QString converts from and to UTF-8 here; S is the way back.
QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

std::string S(const QString& text) {
    return text.toStdString();
}

// Ignores ASCII case, as FindItem does for the rows.
bool Contains(const std::vector<std::string>& names, const std::string& name) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& other) { return core::SameTextNoCase(other, name); });
}

// Positions of the design, inside the "Readers" page.
constexpr int GroupLabelTop = 178;
constexpr int GroupListTop = 198;
constexpr int GroupListHeight = 121;

} // namespace

TSelectReaderForm::TSelectReaderForm(QWidget* parent) : QDialog(parent) {
    BuildControls();
    // The timer started in BuildControls ticks only from an event loop, so resman has its mask and
    // scope before the first tick.
    resman.SetChangeMask({rsEmpty, rsCardPresent});
    resman.SetScope(dsUser); // the form's own context, opened as it is loaded
}

TSelectReaderForm::~TSelectReaderForm() {
    // Timer1 is a child object, deleted by the base class only after this class's own members are
    // gone, so its ticks end here first.
    Timer1->stop();
}

// Creates the controls at fixed pixel positions and connects them. Qt's parent objects own the
// widgets, so the member pointers are never deleted by hand.
void TSelectReaderForm::BuildControls() {
    setWindowTitle("Select reader");
    setFixedSize(DesignedWidth, DesignedHeight);
    QFont font = QApplication::font();
    // Set in pixels like the geometry below, so text keeps its proportion to the controls.
    font.setPixelSize(14);
    setFont(font);

    auto* panel = new QWidget(this);
    panel->setGeometry(0, 0, DesignedWidth, 40);
    Label6 = new QLabel("Select reader from following:", panel);
    Label6->setWordWrap(true);
    Label6->setGeometry(8, 4, DesignedWidth - 64, 32);
    Image1 = new QLabel(panel);
    Image1->setGeometry(DesignedWidth - 44, 0, 40, 40);
    Image1->hide();

    PageControl1 = new QTabWidget(this);
    // Made without a parent: addTab takes both pages over.
    TabSheet1 = new QWidget;
    TabSheet2 = new QWidget;
    PageControl1->addTab(TabSheet1, "Readers");
    PageControl1->addTab(TabSheet2, "ATR filter");

    ListView1 = new QTreeWidget(TabSheet1);
    ListView1->setGeometry(8, 8, 589, 134);
    ListView1->setColumnCount(3);
    ListView1->setHeaderLabels({"Reader", "State", "ATR"});
    ListView1->setColumnWidth(colReader, 180);
    ListView1->setColumnWidth(colState, 80);
    ListView1->setColumnWidth(colAtr, 200);
    ListView1->setRootIsDecorated(false);
    ListView1->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ListView1->header()->setSectionsClickable(true);
    More = new QPushButton("&Less <<", TabSheet1);
    More->setGeometry(497, 148, 100, 24);
    laGroups = new QLabel("Reader groups :", TabSheet1);
    laGroups->setGeometry(8, GroupLabelTop, 200, 18);
    ListView2 = new QListWidget(TabSheet1);
    ListView2->setGeometry(8, GroupListTop, 470, GroupListHeight);
    Button3 = new QPushButton("&Select All", TabSheet1);
    Button3->setGeometry(489, GroupListTop, 108, 25);
    Button4 = new QPushButton("&Deselect All", TabSheet1);
    Button4->setGeometry(489, GroupListTop + 32, 108, 25);

    // A hex text row of the filter page: its caption, the edit and the byte count beside it.
    auto hexRow = [this](const char* caption, int top, QLineEdit*& edit, QLabel*& count) {
        (new QLabel(caption, TabSheet2))->setGeometry(8, top, 300, 18);
        edit = new QLineEdit(TabSheet2);
        edit->setGeometry(8, top + 20, 500, 24);
        count = new QLabel("0", TabSheet2);
        count->setGeometry(516, top + 20, 60, 24);
    };
    // The edit and count pointers go in by reference, so the helper fills the members themselves.
    hexRow("ATR Hex String", 8, Edit1, Label3);
    hexRow("ATR Mask Hex String", 64, Edit2, Label4);
    auto* copyLabel = new QLabel("Copy from selected reader", TabSheet2);
    copyLabel->setGeometry(8, 126, 200, 24);
    Button5 = new QPushButton("Co&py", TabSheet2);
    Button5->setGeometry(212, 124, 90, 26);

    Button1 = new QPushButton("&OK", this);
    Button1->setDefault(true);
    Button2 = new QPushButton("&Cancel", this);
    Timer1 = new QTimer(this);
    Timer1->setInterval(1000);

    // Needs the tabs and both bottom buttons to exist already.
    Relayout();

    connect(ListView1, &QTreeWidget::itemSelectionChanged, this,
            [this] { ListSelectionChanged(); });
    connect(ListView1, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem*, int) {
        // A click on a disabled button does nothing, so a double click accepts only when OK itself
        // could.
        if (!ListView1->selectedItems().isEmpty()) {
            Button1->click();
        }
    });
    connect(ListView1->header(), &QHeaderView::sectionClicked, this,
            [this](int column) { ListView1->sortItems(column, Qt::AscendingOrder); });
    connect(ListView2, &QListWidget::itemChanged, this, [this](QListWidgetItem*) {
        // Check states set by code emit itemChanged too; without this test UpdateGroupChecks would
        // set off another refill.
        if (!FFilling) {
            GroupCheckChanged();
        }
    });
    connect(Button3, &QPushButton::clicked, this, [this] { SetAllGroupChecks(true); });
    connect(Button4, &QPushButton::clicked, this, [this] { SetAllGroupChecks(false); });
    connect(More, &QPushButton::clicked, this, [this] { SetShowGroups(FShowGroups == 0 ? 1 : 0); });
    connect(Edit1, &QLineEdit::textChanged, this, [this] { ShowByteCount(Edit1, Label3); });
    connect(Edit2, &QLineEdit::textChanged, this, [this] { ShowByteCount(Edit2, Label4); });
    // The filter sees Enter, Escape and loss of focus before the edits do, and can keep a key from
    // reaching the dialog.
    Edit1->installEventFilter(this);
    Edit2->installEventFilter(this);
    connect(Button5, &QPushButton::clicked, this, [this] { CopyAtrFromSelectedReader(); });
    connect(Button1, &QPushButton::clicked, this, &QDialog::accept);
    connect(Button2, &QPushButton::clicked, this, &QDialog::reject);
    connect(Timer1, &QTimer::timeout, this, [this] { TimerTick(); });
    connect(PageControl1, &QTabWidget::currentChanged, this, [this] {
        // ListSelectionChanged leaves OK alone while the other page is in front, so the button is
        // brought up to date on return.
        if (PageControl1->currentWidget() == TabSheet1) {
            Button1->setEnabled(!FReaderName.empty());
        }
    });
    Timer1->start();
}

void TSelectReaderForm::Relayout() {
    // Everything below the tabs follows the form's height, which the group section changes.
    const int buttonsTop = height() - 36;
    // The tabs begin below the 40-pixel heading and end at buttonsTop - 8, which leaves 8 pixels
    // above the buttons.
    PageControl1->setGeometry(0, 40, DesignedWidth, buttonsTop - 48);
    Button1->setGeometry(DesignedWidth - 200, buttonsTop, 90, 28);
    Button2->setGeometry(DesignedWidth - 100, buttonsTop, 90, 28);
}

void TSelectReaderForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    ListView1->setFocus();
}

// Rebuilds both lists from FGroups and FReaders, or from what resman knows where these are empty.
// SetupForm calls it once the inputs are set, and TimerTick again when readers come or go. Throws
// ESCardError for a group name that resman does not know.
void TSelectReaderForm::InitLists() {
    FFilling = true;
    FNoneItem = nullptr;
    ListView1->clear();
    ListView2->clear();
    resman.ResetSelectedStates();
    resman.CheckSelectedReaders();
    auto addGroup = [this](const std::string& name) {
        auto* item = new QListWidgetItem(Q(name), ListView2);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Checked);
    };
    if (!FGroups.empty()) {
        for (const std::string& name : FGroups) {
            if (!resman.GroupExists(name)) {
                // Reset before the throw, or the change handlers would stay muted for the rest of
                // the form's life.
                FFilling = false;
                throw ESCardError(SCARDMAN_E_UNKNOWN_GROUP);
            }
            addGroup(name);
        }
    } else {
        TGroupList& groups = resman.GroupList();
        for (int i = 0; i < groups.GetGroupCount(); ++i) {
            std::string name;
            groups.GetGroupName(i, name);
            if (!name.empty()) {
                addGroup(name);
            }
        }
    }
    // Start from an empty selection: the caller's readers are offered if given, else those of the
    // groups listed.
    resman.DeselectAllReaders();
    if (!FReaders.empty()) {
        resman.SelectReaders(FReaders);
    } else {
        for (int i = 0; i < ListView2->count(); ++i) {
            resman.SelectGroup(S(ListView2->item(i)->text()));
        }
    }
    // This snapshot is the outer limit for later refills: checking a group brings back only
    // readers that are in it.
    FOfferedReaders.clear();
    for (int i = 0; i < resman.GetSelectedReaderCount(); ++i) {
        std::string name;
        resman.GetSelectedReaderName(i, name);
        FOfferedReaders.push_back(name);
    }
    // FillReaderList handles the flag itself and leaves it false.
    FFilling = false;
    FillReaderList();
    // The boxes were all set checked above, which need not fit the readers offered; they are now
    // set from the real selection.
    UpdateGroupChecks();
    Button1->setEnabled(!FReaderName.empty());
    PageControl1->setCurrentWidget(TabSheet1);
    // Setting the text also emits textChanged, so the byte counts beside the edits follow.
    Edit1->setText(Q(FFilter.Hex()));
    Edit2->setText(Q(FFilter.MaskHex()));
}

// Applies the group boxes to resman's selection, then makes the rows anew from it. The old row
// items are deleted, so no pointer to one may be kept across this call. FFilling ends as false
// whatever it was before, unlike in AddReaderItem and UpdateGroupChecks, which restore it.
void TSelectReaderForm::FillReaderList() {
    FFilling = true;
    // Keeps the half-built list from being painted.
    ListView1->setUpdatesEnabled(false);
    ListView1->clearSelection();
    ListView1->clear();
    // clear() deleted the row this pointed to.
    FNoneItem = nullptr;
    // Unchecked groups go first and checked ones after, so a reader held by both is selected
    // again. Partly checked groups match neither loop and leave their readers as they are.
    for (int i = 0; i < ListView2->count(); ++i) {
        if (ListView2->item(i)->checkState() == Qt::Unchecked) {
            resman.DeselectGroup(S(ListView2->item(i)->text()));
        }
    }
    for (int i = 0; i < ListView2->count(); ++i) {
        if (ListView2->item(i)->checkState() == Qt::Checked) {
            resman.SelectGroup(S(ListView2->item(i)->text()));
        }
    }
    // A checked group may hold readers the caller did not offer; they are dropped again here.
    resman.DeselectReadersExcept(FOfferedReaders);
    // An unchecked group that is the current item is deselected once more, after the checked ones
    // were applied, so its readers go even when a checked group holds them too.
    if (QListWidgetItem* current = ListView2->currentItem();
        current != nullptr && current->checkState() == Qt::Unchecked) {
        resman.DeselectGroup(S(current->text()));
    }
    resman.ResetSelectedStates();
    resman.CheckSelectedReaders();
    for (int i = 0; i < resman.GetSelectedReaderCount(); ++i) {
        std::string name;
        resman.GetSelectedReaderName(i, name);
        // A filter of length 0 lets each selected reader through. Readers it hides stay selected
        // in resman, so the group boxes do not depend on it.
        if (FFilter.Length() == 0 || FFilter.Matches(resman.GetSelectedReaderState(i).Atr())) {
            AddReaderItem(name);
        }
    }
    // Added outside the loop, so the ATR filter never hides this row.
    if (FNoneReader) {
        AddReaderItem(NoneReaderCaption);
    }
    ListView1->setUpdatesEnabled(true);
    FFilling = false;
}

// Gives null when no row has the caption; ASCII case is ignored.
QTreeWidgetItem* TSelectReaderForm::FindItem(const std::string& caption) const {
    for (int i = 0; i < ListView1->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = ListView1->topLevelItem(i);
        if (core::SameTextNoCase(S(item->text(colReader)), caption)) {
            return item;
        }
    }
    return nullptr;
}

void TSelectReaderForm::AddReaderItem(const std::string& name) {
    // A name already listed, in whatever case, gets no second row.
    if (FindItem(name) != nullptr) {
        return;
    }
    // The old value is put back at the end, so a call from within FillReaderList does not unmute
    // the handlers early.
    const bool filling = FFilling;
    FFilling = true;
    auto* item = new QTreeWidgetItem(ListView1);
    item->setText(colReader, Q(name));
    if (name == NoneReaderCaption) {
        FNoneItem = item;
        // "(none)" stands for an empty reader name, so it is marked only while no reader is
        // chosen.
        item->setSelected(FReaderName.empty());
    } else {
        TSmartcardReader& reader = resman.GetReader(name);
        // Polled with a zero timeout before the state and ATR are read, as in TimerTick.
        reader.WaitForChange(0);
        item->setText(colState, Q(ReaderStateText(reader.State())));
        item->setText(colAtr, Q(reader.Atr().Hex()));
        item->setSelected(name == FReaderName);
    }
    FFilling = filling;
}

void TSelectReaderForm::SetNoneReader(bool value) {
    FNoneReader = value;
    if (value) {
        AddReaderItem(NoneReaderCaption);
    } else if (QTreeWidgetItem* item = FindItem(NoneReaderCaption)) {
        // Deleting an item also takes it out of the tree; FNoneItem must not go on pointing at it.
        delete item;
        FNoneItem = nullptr;
    }
}

// Sets each box from resman's selection, so one group's change shows in the others that share its
// readers.
void TSelectReaderForm::UpdateGroupChecks() {
    const bool filling = FFilling;
    FFilling = true;
    for (int i = 0; i < ListView2->count(); ++i) {
        QListWidgetItem* item = ListView2->item(i);
        TSmartcardReaderGroup& group = resman.GroupList().GetGroup(S(item->text()));
        int offered = 0;
        int selected = 0;
        for (int m = 0; m < group.GetReaderCount(); ++m) {
            std::string member;
            group.GetReaderName(m, member);
            // Only offered members count towards a full group: with three members, two of them
            // offered and both selected, the box is checked.
            offered += Contains(FOfferedReaders, member) ? 1 : 0;
            selected += resman.IsReaderSelected(member) ? 1 : 0;
        }
        // Zero is tested first, so a group with no offered reader shows unchecked although 0
        // equals 0.
        item->setCheckState(selected == 0         ? Qt::Unchecked
                            : selected == offered ? Qt::Checked
                                                  : Qt::PartiallyChecked);
    }
    FFilling = filling;
}

void TSelectReaderForm::SetShowGroups(int state) {
    // The height below changes relative to the present one, so the same state applied twice would
    // grow or shrink the form twice.
    if (state == FShowGroups) {
        return;
    }
    const bool show = state != 0;
    More->setText(show ? "&Less <<" : "&More >>");
    setFixedSize(DesignedWidth, height() + (show ? DesignedGroupHeight : -DesignedGroupHeight));
    for (QWidget* widget : {static_cast<QWidget*>(laGroups), static_cast<QWidget*>(ListView2),
                            static_cast<QWidget*>(Button3), static_cast<QWidget*>(Button4)}) {
        widget->setVisible(show);
    }
    // Comes after the resize, because it places the controls by the new height.
    Relayout();
    FShowGroups = state;
}

void TSelectReaderForm::ListSelectionChanged() {
    if (FFilling) {
        return;
    }
    const QList<QTreeWidgetItem*> selected = ListView1->selectedItems();
    // "(none)" cannot be combined with readers: its mark is taken off once another row is
    // selected. The flag keeps that change from calling this handler again.
    if (FNoneItem != nullptr && selected.size() > 1 && FNoneItem->isSelected()) {
        FFilling = true;
        FNoneItem->setSelected(false);
        FFilling = false;
    }
    const std::vector<std::string> captions = SelectedCaptions();
    // The topmost selected row becomes the choice, not the one clicked first. An empty selection
    // keeps the former name, so a refill that clears the rows does not lose it.
    if (!captions.empty()) {
        FReaderName = captions.front();
    }
    if (PageControl1->currentWidget() == TabSheet1) {
        Button1->setEnabled(!FReaderName.empty());
    }
}

// Captions come in the order of the rows, "(none)" included; Execute sorts that one out.
std::vector<std::string> TSelectReaderForm::SelectedCaptions() const {
    std::vector<std::string> captions;
    for (int i = 0; i < ListView1->topLevelItemCount(); ++i) {
        if (ListView1->topLevelItem(i)->isSelected()) {
            captions.push_back(S(ListView1->topLevelItem(i)->text(colReader)));
        }
    }
    return captions;
}

std::vector<std::string> TSelectReaderForm::CheckedGroups() const {
    std::vector<std::string> groups;
    for (int i = 0; i < ListView2->count(); ++i) {
        // Partly checked groups are left out.
        if (ListView2->item(i)->checkState() == Qt::Checked) {
            groups.push_back(S(ListView2->item(i)->text()));
        }
    }
    return groups;
}

void TSelectReaderForm::GroupCheckChanged() {
    // The refill reads the boxes as the user left them, so it must run before they are set anew.
    FillReaderList();
    UpdateGroupChecks();
}

void TSelectReaderForm::SetAllGroupChecks(bool checked) {
    // Muted, so the lists are rebuilt once at the end and not once for each box.
    FFilling = true;
    for (int i = 0; i < ListView2->count(); ++i) {
        ListView2->item(i)->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    }
    FFilling = false;
    GroupCheckChanged();
}

void TSelectReaderForm::ShowByteCount(QLineEdit* edit, QLabel* label) {
    // Runs on each change of the text, so it judges input that the filter has not yet been given.
    const int count = HexByteCount(S(edit->text()));
    label->setText(count < 0 ? "xxx" : QString::number(count));
    label->setStyleSheet(count < 0 ? "color: red" : "color: black");
}

// Gives the typed ATR to the filter and reads it back to learn whether it was taken. Enter passes
// rebuild as true; on loss of focus it is false, and the reader list stays as it is.
void TSelectReaderForm::AcceptAtrText(bool rebuild) {
    FFilter.SetHex(S(Edit1->text()));
    if (Q(FFilter.Hex()) != Edit1->text()) {
        Edit1->setText(Q(FFilter.Hex())); // refused: the last accepted text comes back
        return;
    }
    // Refreshed from the filter, so both edits show what it now holds.
    Edit2->setText(Q(FFilter.MaskHex()));
    if (rebuild) {
        FillReaderList();
        UpdateGroupChecks();
    }
}

void TSelectReaderForm::AcceptMaskText() {
    FFilter.SetMaskHex(S(Edit2->text()));
    if (Q(FFilter.MaskHex()) != Edit2->text()) {
        Edit2->setText(Q(FFilter.MaskHex()));
        return;
    }
    // The reader list is refilled only with a complete mask; until then it keeps its present rows,
    // and the red text and tooltip tell the user why.
    if (FFilter.MaskComplete()) {
        Edit2->setStyleSheet("color: black");
        Edit2->setToolTip("");
        FillReaderList();
        UpdateGroupChecks();
    } else {
        Edit2->setStyleSheet("color: red");
        QApplication::beep();
        Edit2->setToolTip("ATR Mask is of different length than ATR !!!");
        QToolTip::showText(Edit2->mapToGlobal(QPoint(1, Edit2->height() - 1)), Edit2->toolTip(),
                           Edit2);
    }
}

void TSelectReaderForm::CopyAtrFromSelectedReader() {
    const QList<QTreeWidgetItem*> selected = ListView1->selectedItems();
    // The "(none)" row has no ATR to copy.
    if (selected.isEmpty() || selected.front() == FNoneItem) {
        return;
    }
    FFilter.SetHex(S(selected.front()->text(colAtr)));
    Edit1->setText(Q(FFilter.Hex()));
    Edit2->setText(Q(FFilter.MaskHex()));
    // Deletes the rows that selected points to, so it comes after their last use.
    FillReaderList();
    UpdateGroupChecks();
}

// Handles the keys and focus loss of the two filter edits; events of other objects go to the base
// class. Returning true ends an event here, false lets it go on.
bool TSelectReaderForm::eventFilter(QObject* watched, QEvent* event) {
    const bool atrEdit = watched == Edit1;
    const bool maskEdit = watched == Edit2;
    if (!atrEdit && !maskEdit) {
        return QDialog::eventFilter(watched, event);
    }
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Escape) {
            // An edit under way is undone first; with none, Escape goes on to the dialog and
            // cancels it, as it does on the readers' tab.
            QLineEdit* const edit = atrEdit ? Edit1 : Edit2;
            const QString current = Q(atrEdit ? FFilter.Hex() : FFilter.MaskHex());
            if (edit->text() != current) {
                edit->setText(current);
                return true;
            }
            return QDialog::eventFilter(watched, event);
        }
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            if (atrEdit) {
                AcceptAtrText(true);
            } else {
                AcceptMaskText();
            }
            // Swallowed, so that Enter in an edit applies the filter and does not also press the
            // default OK button.
            return true;
        }
    } else if (event->type() == QEvent::FocusOut) {
        // Leaving an edit accepts its text too. The event is still passed on below, so the edit
        // gets its own focus handling.
        if (atrEdit) {
            AcceptAtrText(false);
        } else {
            AcceptMaskText();
        }
    }
    return QDialog::eventFilter(watched, event);
}

// Polls the selected readers once a second on the GUI thread, with zero timeouts. Changed readers
// get their row texts updated in place; the lists are rebuilt only when readers came or went, or
// when a filter is set.
void TSelectReaderForm::TimerTick() {
    bool changed = false;
    bool readersCameOrWent = false;
    try {
        readersCameOrWent = resman.ReaderListChanged();
        for (int i = 0; i < resman.GetSelectedReaderCount(); ++i) {
            std::string name;
            resman.GetSelectedReaderName(i, name);
            TSmartcardReader& reader = resman.GetReader(name);
            if (!reader.WaitForChange(0)) {
                continue;
            }
            changed = true;
            // There may be no row for the reader, because the ATR filter can hide it while it
            // stays selected.
            if (QTreeWidgetItem* item = FindItem(name)) {
                item->setText(colState, Q(ReaderStateText(reader.State())));
                item->setText(colAtr, Q(reader.Atr().Hex()));
            }
        }
    } catch (const std::exception&) {
        // A reader pulled out between the listing and its poll: the next tick sees the new list.
        readersCameOrWent = true;
    }
    if (readersCameOrWent) {
        // Readers plugged in or pulled out while the dialog is open: the lists are made again,
        // keeping the reader chosen so far.
        resman.UpdateReaderList();
        // Reader and group data are brought up to date first, since InitLists builds the lists
        // from them.
        resman.UpdateGroupList(true);
        InitLists();
    } else if (changed && FFilter.Length() != 0) {
        // Another card can make a reader match the filter or stop matching it, so rows may have to
        // appear or go. Without a filter the texts set above are enough.
        FillReaderList();
        UpdateGroupChecks();
    }
}

} // namespace tal::dialog
