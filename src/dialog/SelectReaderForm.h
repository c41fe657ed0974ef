// The reader selection form: the readers the smart-card service reports, with the state of each
// and the ATR of the card it holds, narrowed by reader groups and by an ATR filter, refreshed once
// a second. Its controls keep the names of the original form so that each rule can be found; the
// dialog component (ReaderDialog.h) configures and runs it.
#pragma once

#include "dialog/ReaderStateText.h"
#include "pcsc/ResourceManager.h"
#include "pcsc/TAtr.h"

#include <QDialog>

#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTabWidget;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

namespace tal::dialog {

inline constexpr const char* NoneReaderCaption = "(none)";

class TSelectReaderForm : public QDialog {
public:
    // Opens the form's own PC/SC context (user scope) at once.
    explicit TSelectReaderForm(QWidget* parent = nullptr);
    ~TSelectReaderForm() override;

    // Designed client size; the group section is DesignedGroupHeight of it.
    static constexpr int DesignedWidth = 621;
    static constexpr int DesignedHeight = 438;
    static constexpr int DesignedGroupHeight = 144;
    // The columns of the reader list.
    enum TColumn { colReader = 0, colState = 1, colAtr = 2 };

    QLabel* Label6 = nullptr;
    QLabel* Image1 = nullptr;
    QTabWidget* PageControl1 = nullptr;
    QWidget* TabSheet1 = nullptr;
    QWidget* TabSheet2 = nullptr;
    QTreeWidget* ListView1 = nullptr;
    QLabel* laGroups = nullptr;
    QListWidget* ListView2 = nullptr;
    QPushButton* Button3 = nullptr;
    QPushButton* Button4 = nullptr;
    QPushButton* More = nullptr;
    QLineEdit* Edit1 = nullptr;
    QLineEdit* Edit2 = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* Label4 = nullptr;
    QPushButton* Button5 = nullptr;
    QPushButton* Button1 = nullptr;
    QPushButton* Button2 = nullptr;
    QTimer* Timer1 = nullptr;
    pcsc::TResourceManager resman;

    std::string FReaderName;
    int FShowGroups = 1;
    bool FNoneReader = false;
    QTreeWidgetItem* FNoneItem = nullptr;
    std::vector<std::string> FReaders; // empty: every reader of the groups
    std::vector<std::string> FGroups;  // empty: every group of the service
    std::vector<std::string> FOfferedReaders;
    pcsc::TAtr FFilter;

    void InitLists();
    void FillReaderList();
    void AddReaderItem(const std::string& name);
    void SetNoneReader(bool value);
    void UpdateGroupChecks();
    void SetShowGroups(int state);
    // The once-a-second refresh: states and ATRs of the listed readers, and readers that came
    // or went.
    void TimerTick();
    // The item of the reader list with that caption (letter case ignored), or null.
    QTreeWidgetItem* FindItem(const std::string& caption) const;
    // Captions of the selected items, in list order.
    std::vector<std::string> SelectedCaptions() const;
    // The group names of the check list whose box is checked (a grayed box does not count).
    std::vector<std::string> CheckedGroups() const;

    // The ATR edits' Enter, Escape and leaving, as the form answers them.
    void AcceptAtrText(bool rebuild);
    void AcceptMaskText();
    void CopyAtrFromSelectedReader();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void BuildControls();
    void ListSelectionChanged();
    void GroupCheckChanged();
    void SetAllGroupChecks(bool checked);
    void ShowByteCount(QLineEdit* edit, QLabel* label);
    bool eventFilter(QObject* watched, QEvent* event) override;

    void Relayout();

    bool FFilling = false; // a rebuild is under way: item signals are not the user's
};

} // namespace tal::dialog
