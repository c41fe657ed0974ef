// The reader selection dialog as a component: a program sets its options and input lists, runs
// Execute, and reads the reader chosen (with its card's ATR) and the readers and groups selected.
#pragma once

#include "pcsc/TAtr.h"

#include <QIcon>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tal::dialog {

class TSelectReaderForm;

enum TReaderDialogOption : std::uint8_t {
    rdATRFIlterChange = 0,
    rdSizeChange = 1,
    rdNoneReader = 2
};

class TReaderDialogOptions {
public:
    constexpr TReaderDialogOptions() = default;
    constexpr TReaderDialogOptions(std::initializer_list<TReaderDialogOption> options) {
        for (TReaderDialogOption option : options) {
            FBits = static_cast<std::uint8_t>(FBits | (1U << option));
        }
    }
    constexpr bool Contains(TReaderDialogOption option) const {
        return ((FBits >> option) & 1U) != 0;
    }
    constexpr std::uint8_t Bits() const { return FBits; }

private:
    std::uint8_t FBits = 0;
};

class TReaderDialog {
public:
    TReaderDialog() = default;
    virtual ~TReaderDialog() = default;
    TReaderDialog(const TReaderDialog&) = delete;
    TReaderDialog& operator=(const TReaderDialog&) = delete;

    bool MultiSelect = false;
    bool StartShowingGroups = false;
    TReaderDialogOptions Options{rdATRFIlterChange, rdSizeChange};
    std::string Title;
    std::string Text;
    QIcon Icon;
    std::string ReaderName;
    std::vector<std::string> Readers;
    std::vector<std::string> Groups;
    std::vector<std::string> SelectedReaders;
    std::vector<std::string> SelectedGroups;

    const pcsc::TAtr& ATRFilter() const { return FATRFilter; }
    void SetATRFilter(const pcsc::TAtr& atr) { FATRFilter.CopyFrom(atr); }
    const pcsc::TAtr& ReaderATR() const { return FReaderATR; }

    // Shows the form modally; true when the user chose with OK (the outputs are then set), false
    // when cancelled (they keep their values). ESCardError for a group the service does not know,
    // before anything is shown.
    virtual bool Execute();
    // The first usable reader, without showing anything: ReaderName, empty when there is none.
    void SelectFirstReader();

    // Called with the form once it is set up and just before it is shown: tests drive it from
    // here (the form is modal).
    std::function<void(TSelectReaderForm& form)> OnFormReady;

private:
    void SetupForm(TSelectReaderForm& form);

    pcsc::TAtr FATRFilter;
    pcsc::TAtr FReaderATR;
};

// Runs a dialog with the current reader and answers the reader chosen, or an empty name when
// the user cancelled.
std::string SelectReaderByDialog(const std::string& readerName);

} // namespace tal::dialog
