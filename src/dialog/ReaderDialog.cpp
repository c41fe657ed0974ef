/*
 * Runs the reader form on behalf of a caller: settings go in, the form is shown modally, and an
 * accepted choice is copied back. Execute makes a new form for each run, passes it through
 * SetupForm and then OnFormReady, and returns before touching the outputs on cancel.
 * SelectFirstReader fills the same ReaderName without a form, using a resource manager of its own.
 */
#include "dialog/ReaderDialog.h"

#include "core/Text.h"
#include "dialog/SelectReaderForm.h"

#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>

#include <memory>

namespace tal::dialog {

using namespace pcsc;

void TReaderDialog::SetupForm(TSelectReaderForm& form) {
    form.ListView1->setSelectionMode(MultiSelect ? QAbstractItemView::ExtendedSelection
                                                 : QAbstractItemView::SingleSelection);
    const bool sizeChange = Options.Contains(rdSizeChange);
    form.More->setVisible(sizeChange);
    form.More->setEnabled(sizeChange);
    form.SetShowGroups(StartShowingGroups ? 1 : 0);
    form.PageControl1->setTabVisible(form.PageControl1->indexOf(form.TabSheet2),
                                     Options.Contains(rdATRFIlterChange));
    form.FReaders = Readers;
    form.FGroups = Groups;
    form.FFilter.CopyFrom(FATRFilter);
    // The reader the caller works with is the one the list marks (the form selects the item
    // whose caption is its reader name, and "(none)" when that is empty).
    form.FReaderName = ReaderName;
    // Reads the lists, filter and reader name set above, so it must follow them. It throws for an
    // unknown group, which ends Execute before the form is shown.
    form.InitLists();
    for (int i = 0; i < form.ListView1->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = form.ListView1->topLevelItem(i);
        const std::string caption = item->text(TSelectReaderForm::colReader).toStdString();
        bool wanted = false;
        for (const std::string& name : SelectedReaders) {
            wanted = wanted || core::SameTextNoCase(name, caption);
        }
        // The form's selection handler ignores an empty selection, so clearing rows here leaves
        // FReaderName as it was and the lookup below can still find it.
        item->setSelected(wanted);
    }
    if (QTreeWidgetItem* item = form.FindItem(form.FReaderName)) {
        item->setSelected(true);
    } else {
        form.ListView1->clearSelection();
    }
    // After the selection is settled: a "(none)" row added here comes up selected only when
    // FReaderName is empty.
    form.SetNoneReader(Options.Contains(rdNoneReader));
    form.setWindowTitle(QString::fromStdString(Title.empty() ? "Select reader" : Title));
    form.Label6->setText(
        QString::fromStdString(Text.empty() ? "Select reader from following:" : Text));
    if (Icon.isNull()) {
        form.Image1->hide();
        form.setWindowIcon(QIcon());
    } else {
        form.Image1->setPixmap(Icon.pixmap(40, 40));
        form.Image1->show();
        form.setWindowIcon(Icon);
    }
}

bool TReaderDialog::Execute() {
    auto form = std::make_unique<TSelectReaderForm>();
    SetupForm(*form);
    if (OnFormReady) {
        OnFormReady(*form);
    }
    if (form->exec() != QDialog::Accepted) {
        return false;
    }
    // The "(none)" caption stays inside the form; callers see an empty name instead.
    ReaderName = form->FReaderName == NoneReaderCaption ? std::string() : form->FReaderName;
    SelectedReaders.clear();
    for (const std::string& caption : form->SelectedCaptions()) {
        if (caption != NoneReaderCaption) {
            SelectedReaders.push_back(caption);
        }
    }
    SelectedGroups = form->CheckedGroups();
    if (!ReaderName.empty()) {
        // The ATR comes from the form's own resource manager, so it is copied while the form still
        // exists.
        FReaderATR.CopyFrom(form->resman.GetReader(ReaderName).Atr());
    } else {
        FReaderATR.SetHex("");
    }
    return true;
}

void TReaderDialog::SelectFirstReader() {
    TResourceManager manager;
    manager.SetScope(dsSystem);
    manager.SelectAvailableReaders();
    manager.ResetSelectedStates();
    manager.CheckSelectedReaders();
    // Cleared first, so an earlier name does not survive when no reader is found.
    ReaderName.clear();
    if (manager.GetSelectedReaderCount() > 0) {
        manager.GetSelectedReaderName(0, ReaderName);
    }
}

std::string SelectReaderByDialog(const std::string& readerName) {
    TReaderDialog dialog;
    dialog.ReaderName = readerName;
    return dialog.Execute() ? dialog.ReaderName : std::string();
}

} // namespace tal::dialog
