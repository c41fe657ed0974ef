// The reader selection dialog on Qt's offscreen platform, against pcscd with the two virtual
// readers and the card emulator: what it lists, how it follows cards, its filters and results.
#include "dialog/ReaderDialog.h"
#include "CardContent.h"
#include "card/APDUCard.h"
#include "dialog/SelectReaderForm.h"
#include "download/DarbSource1BCard.h"
#include "pcsc/ESCardError.h"
#include "support/DownloadRecorder.h"
#include "support/EmulatedCard.h"
#include "support/PcscTestSuite.h"
#include "support/QtTestApplication.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace tal::dialog {
namespace {

using testing::TEmulatedCard;
using testing::TEmulatedCardSetup;
using testing::VirtualReaderNames;

// Drives the modal reader dialog from inside its own event loop. RunDialog queues a test body that
// runs once Execute is processing events; the body works on the open form and has to end with a
// click on OK (Button1) or Cancel (Button2), or Execute would not return. Meanwhile Card puts
// emulated cards into the virtual readers, ProcessUntil lets the form notice them and Column reads
// the list back. What the dialog keeps is checked after Execute. The Qt application is registered
// here during static initialisation, as Google Test wants its environments before RUN_ALL_TESTS,
// and Google Test deletes it.
[[maybe_unused]] ::testing::Environment* const QtApplication =
    ::testing::AddGlobalTestEnvironment(new testing::TQtTestApplication);

// Puts a generated driver card into the virtual reader with this index, 0 or 1. The card stays in
// as long as the returned object lives; resetting the pointer pulls it out.
std::unique_ptr<TEmulatedCard> Card(int reader) {
    TEmulatedCardSetup setup;
    setup.Reader = reader;
    return std::make_unique<TEmulatedCard>(
        [](const tachosim::TCardSigner& signer) {
            return tachosim::GenerateCard(
                tachosim::DefaultGeneratorOptions(tachosim::TCardKind::ckDriver), signer);
        },
        setup);
}

// Lets the form's timer and events run until done answers true; false after the time.
bool ProcessUntil(const std::function<bool()>& done, std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        // Returns as soon as no event is pending, so the loop polls rather than sleeps. The
        // condition is asked after the events, which means that one already true still costs a
        // pass, and that a time of zero gives false without asking at all.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        if (done()) {
            return true;
        }
    }
    return false;
}

// One text for each top-level row, in the order shown, so an index here is also the row's index in
// ListView1. The "(none)" row counts as well when it is offered.
std::vector<std::string> Column(const TSelectReaderForm& form, int column) {
    std::vector<std::string> texts;
    for (int i = 0; i < form.ListView1->topLevelItemCount(); ++i) {
        texts.push_back(form.ListView1->topLevelItem(i)->text(column).toStdString());
    }
    return texts;
}

// Runs the dialog with a test body that works on the open form, then closes it the way it says.
bool RunDialog(TReaderDialog& dialog, const std::function<void(TSelectReaderForm&)>& body) {
    dialog.OnFormReady = [&](TSelectReaderForm& form) {
        // The zero timer puts the body off until the event loop runs, when a click can really end
        // the dialog. With the form as its context, the call is dropped should the form be
        // destroyed first.
        QTimer::singleShot(0, &form, [&form, &body] { body(form); });
    };
    // True after OK, false after Cancel. An exception from Execute passes through to the test.
    return dialog.Execute();
}

class ReaderDialog : public testing::TPcscTestSuite {};

TEST_F(ReaderDialog, ListsBothReadersWithTheDefaultLayoutAndFollowsACard) {
    TReaderDialog dialog;
    std::unique_ptr<TEmulatedCard> card;
    std::string atrSeen;
    const bool chosen = RunDialog(dialog, [&](TSelectReaderForm& form) {
        EXPECT_EQ(Column(form, TSelectReaderForm::colReader),
                  (std::vector<std::string>{VirtualReaderNames[0], VirtualReaderNames[1]}));
        EXPECT_EQ(Column(form, TSelectReaderForm::colState),
                  (std::vector<std::string>{"Empty", "Empty"}));
        EXPECT_EQ(form.windowTitle().toStdString(), "Select reader");
        EXPECT_EQ(form.Label6->text().toStdString(), "Select reader from following:");
        EXPECT_TRUE(form.PageControl1->isTabVisible(1)) << "the ATR filter page";
        EXPECT_EQ(form.More->text().toStdString(), "&More >>");
        // The form opens folded: its height is the designed one less that of the group that "More"
        // unfolds.
        EXPECT_EQ(form.height(),
                  TSelectReaderForm::DesignedHeight - TSelectReaderForm::DesignedGroupHeight);
        EXPECT_FALSE(form.Button1->isEnabled()) << "nothing chosen yet";
        // A card inserted while the dialog is open shows within a tick or two.
        card = Card(1);
        EXPECT_TRUE(
            ProcessUntil([&] { return !Column(form, TSelectReaderForm::colAtr)[1].empty(); },
                         std::chrono::seconds(5)));
        // Kept for the check after the dialog, since the column is empty again by then.
        atrSeen = Column(form, TSelectReaderForm::colAtr)[1];
        EXPECT_EQ(Column(form, TSelectReaderForm::colState)[1], "Card");
        // Screenshot of the open dialog for the README and the curious.
        const QString screenshot = qEnvironmentVariableIsEmpty("TAL_SCREENSHOT")
                                       ? QString("reader-dialog.png")
                                       : qEnvironmentVariable("TAL_SCREENSHOT");
        EXPECT_TRUE(form.grab().save(QString(TAL_BUILD_DIR) + "/" + screenshot));
        card.reset(); // pulled out again
        // Waiting for the empty column matters for the last check: OK is to be pressed when the
        // form has already seen the card go.
        EXPECT_TRUE(ProcessUntil([&] { return Column(form, TSelectReaderForm::colAtr)[1].empty(); },
                                 std::chrono::seconds(5)));
        form.ListView1->topLevelItem(1)->setSelected(true);
        EXPECT_TRUE(form.Button1->isEnabled());
        form.Button1->click();
    });
    ASSERT_TRUE(chosen);
    EXPECT_EQ(atrSeen, tachosim::DefaultAtrHex);
    EXPECT_EQ(dialog.ReaderName, VirtualReaderNames[1]);
    EXPECT_EQ(dialog.SelectedReaders, (std::vector<std::string>{VirtualReaderNames[1]}));
    EXPECT_EQ(dialog.ReaderATR().Length(), 0) << "the card was out when OK was pressed";
}

TEST_F(ReaderDialog, AnAtrFilterListsOnlyTheReadersWhoseCardMatches) {
    auto card = Card(0);
    struct TCase {
        const char* Filter;
        std::vector<std::string> Listed;
    };
    // The second filter differs from the card's ATR in its last byte alone, 5E for 5D, and that is
    // enough to list nothing. Reader 1 is empty and is left out in both cases.
    const TCase cases[] = {
        {tachosim::DefaultAtrHex, {VirtualReaderNames[0]}},
        {"3B 97 13 C0 FF B1 FE 35 1F 83 A5 05 01 01 02 A3 01 5E", {}},
    };
    for (const TCase& c : cases) {
        TReaderDialog dialog;
        pcsc::TAtr filter;
        filter.SetHex(c.Filter);
        dialog.SetATRFilter(filter);
        std::vector<std::string> listed;
        EXPECT_FALSE(RunDialog(dialog, [&](TSelectReaderForm& form) {
            // Copied out while the form is open. No waiting is needed, as the filter already holds
            // for the first list shown.
            listed = Column(form, TSelectReaderForm::colReader);
            form.Button2->click();
        }));
        EXPECT_EQ(listed, c.Listed) << c.Filter;
    }
}

TEST_F(ReaderDialog, CancelAndNoneLeaveTheRightResults) {
    TReaderDialog dialog;
    // rdNoneReader adds the "(none)" row, expected last in the list below.
    dialog.Options = {rdATRFIlterChange, rdSizeChange, rdNoneReader};
    dialog.ReaderName = "before";
    dialog.SelectedReaders = {"kept"};
    EXPECT_FALSE(RunDialog(dialog, [](TSelectReaderForm& form) { form.Button2->click(); }));
    EXPECT_EQ(dialog.ReaderName, "before") << "cancel keeps the outputs";
    EXPECT_EQ(dialog.SelectedReaders, (std::vector<std::string>{"kept"}));

    // With no name to start from, the second run has to mark "(none)" by itself. SelectedReaders
    // still holds "kept", so finding it empty at the end shows that OK replaced it.
    dialog.ReaderName.clear();
    const bool chosen = RunDialog(dialog, [](TSelectReaderForm& form) {
        const auto readers = Column(form, TSelectReaderForm::colReader);
        ASSERT_EQ(readers.back(), NoneReaderCaption);
        EXPECT_TRUE(form.FNoneItem->isSelected()) << "no reader yet: (none) is marked";
        // A reader chosen beside (none) unmarks it.
        form.ListView1->setSelectionMode(QAbstractItemView::MultiSelection);
        // In MultiSelection mode Qt leaves the other rows selected, so it is the form that takes
        // the mark off "(none)".
        form.ListView1->topLevelItem(0)->setSelected(true);
        EXPECT_FALSE(form.FNoneItem->isSelected());
        form.ListView1->clearSelection();
        form.FNoneItem->setSelected(true);
        // The caption is put in as the form's reader name to see that OK turns it into an empty
        // name and does not hand it out.
        form.FReaderName = NoneReaderCaption;
        form.Button1->click();
    });
    ASSERT_TRUE(chosen);
    EXPECT_EQ(dialog.ReaderName, "");
    EXPECT_TRUE(dialog.SelectedReaders.empty());
    EXPECT_EQ(dialog.ReaderATR().Length(), 0);
}

// Names the service does not know stop the dialog before it shows: an unknown group, an unknown
// reader in the readers to offer.
TEST_F(ReaderDialog, UnknownGroupsAndReadersRaiseBeforeAnythingShows) {
    struct TCase {
        std::vector<std::string> Readers;
        std::vector<std::string> Groups;
        const char* Message;
    };
    // Each case fills just one of the two lists, so the message tells which check raised.
    const TCase cases[] = {
        {{}, {"No Such Group"}, "Reader group name unknown"},
        {{"No Such Reader"}, {}, "The specified reader name is not recognized"},
    };
    for (const TCase& c : cases) {
        TReaderDialog dialog;
        dialog.Readers = c.Readers;
        dialog.Groups = c.Groups;
        bool shown = false;
        try {
            RunDialog(dialog, [&](TSelectReaderForm& form) {
                shown = true;
                // Reached only if the dialog shows after all: it is then closed, and the test
                // fails below instead of waiting for ever.
                form.Button2->click();
            });
            ADD_FAILURE() << c.Message;
        } catch (const pcsc::ESCardError& e) {
            EXPECT_STREQ(e.what(), c.Message);
        }
        EXPECT_FALSE(shown);
    }
}

TEST_F(ReaderDialog, WithoutTheSmartCardServiceNoReaderIsListedAndOkStaysOff) {
    if (!Pcscd->Owned()) {
        GTEST_SKIP() << "a pcscd this test did not start is running: it is left alone";
    }
    Pcscd->Stop();
    TReaderDialog dialog;
    // Unlike an unknown name, a missing service does not raise: the dialog opens with an empty
    // list and can still be cancelled.
    EXPECT_FALSE(RunDialog(dialog, [](TSelectReaderForm& form) {
        EXPECT_EQ(form.ListView1->topLevelItemCount(), 0);
        EXPECT_FALSE(form.Button1->isEnabled());
        form.Button2->click();
    }));
}

// Escape in a filter field undoes an edit under way; with none, it cancels the dialog, as on the
// readers' tab.
TEST_F(ReaderDialog, EditsOfTheFilterCountBytesAndEscapeRestoresThenCancels) {
    TReaderDialog dialog;
    bool cancelled = false;
    bool cancelledByEscape = false;
    EXPECT_FALSE(RunDialog(dialog, [&](TSelectReaderForm& form) {
        // ZZ is no hex byte, so the count gives way to "xxx"; "3B 97" alone counts as 2.
        form.Edit1->setText("3B 97 ZZ");
        EXPECT_EQ(form.Label3->text().toStdString(), "xxx");
        form.Edit1->setText("3B 97");
        EXPECT_EQ(form.Label3->text().toStdString(), "2");
        // Makes the two bytes the accepted filter. The third byte typed next is an edit under way,
        // which the first Escape throws away: the field goes back to "3B 97".
        form.AcceptAtrText(true);
        form.Edit1->setText("3B 97 13");
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        // sendEvent delivers before it returns and does not take the event over, so it can live on
        // the stack and the field can be read right after.
        QCoreApplication::sendEvent(form.Edit1, &escape);
        EXPECT_EQ(form.Edit1->text().toStdString(), form.FFilter.Hex());
        EXPECT_EQ(form.FFilter.Length(), 2);
        EXPECT_TRUE(form.isVisible());
        form.Edit1->setFocus();
        // Connected after the first Escape, so that only the second one can set the flag.
        QObject::connect(&form, &QDialog::rejected, [&] { cancelled = true; });
        QKeyEvent again(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QCoreApplication::sendEvent(form.Edit1, &again);
        // Saved before the fallback click, which rejects the dialog too and would set cancelled
        // whatever Escape did.
        cancelledByEscape = cancelled;
        if (!cancelled) {
            form.Button2->click(); // ends the dialog all the same
        }
    }));
    EXPECT_TRUE(cancelledByEscape) << "the second Escape cancels";
}

// The card component asks the dialog when it has no reader: the one chosen is the one it uses.
TEST_F(ReaderDialog, TheCardComponentUsesTheReaderChosenInTheDialog) {
    auto card = Card(0);
    pcsc::TResourceManager manager;
    manager.SetScope(pcsc::dsSystem);
    card::TAPDUCard component;
    component.SetResourceManager(&manager);
    bool asked = false;
    // The component passes its current reader name and takes the answer as the new one; an empty
    // answer stands for a cancelled dialog.
    component.SelectReaderByDialog = [&](const std::string& current) {
        asked = true;
        TReaderDialog dialog;
        dialog.ReaderName = current;
        return RunDialog(dialog,
                         [](TSelectReaderForm& form) {
                             form.ListView1->topLevelItem(0)->setSelected(true);
                             form.Button1->click();
                         })
                   ? dialog.ReaderName
                   : std::string();
    };
    ASSERT_TRUE(component.SelectReaderWithDialog());
    EXPECT_TRUE(asked);
    EXPECT_EQ(component.ReaderName(), VirtualReaderNames[0]);
    // Connecting needs a card in the chosen reader, so this shows that the name is in use and not
    // merely stored.
    EXPECT_TRUE(component.Connect(pcsc::smShared, pcsc::prDefault));
    component.Disconnect(pcsc::diLeave);
}

// The reader chosen in the dialog is the one a download then reads.
TEST_F(ReaderDialog, TheChosenReaderDrivesARealDownload) {
    auto card = Card(1);
    TReaderDialog dialog;
    ASSERT_TRUE(RunDialog(dialog, [](TSelectReaderForm& form) {
        // OK waits here until the form has read the card, because the ATR checked below is the one
        // the dialog saw. The reader's name alone could be chosen without it.
        ASSERT_TRUE(
            ProcessUntil([&] { return !Column(form, TSelectReaderForm::colAtr)[1].empty(); },
                         std::chrono::seconds(5)));
        form.ListView1->topLevelItem(1)->setSelected(true);
        form.Button1->click();
    }));
    ASSERT_EQ(dialog.ReaderName, VirtualReaderNames[1]);
    EXPECT_EQ(dialog.ReaderATR().Hex(), tachosim::DefaultAtrHex);

    core::TManualEventLoop loop;
    testing::TDownloadRecorder recorder;
    download::TDarbSource1BCard source(loop, recorder.LogHandler());
    recorder.Attach(source);
    // Everything is deselected first, so that the watcher is left with the chosen reader alone.
    source.Watcher()->DeselectAllReaders();
    source.Watcher()->SetReaderSelected(dialog.ReaderName, true);
    ASSERT_TRUE(testing::PumpUntil(
        loop,
        [&] {
            const auto sessions = recorder.Sessions();
            // No session exists until the watcher has found the card, hence the test for empty
            // before the first one is looked at.
            return !sessions.empty() && recorder.Has(sessions[0], download::dsetDataAvailable);
        },
        30000));
    EXPECT_EQ(recorder.DeviceName(recorder.Sessions()[0]), VirtualReaderNames[1]);
    // A lower bound in bytes, enough to tell a whole card image from a few stray files without
    // tying the test to the generator's exact size.
    EXPECT_GT(recorder.Image(recorder.Sessions()[0]).size(), 20000u);
}

} // namespace
} // namespace tal::dialog
