/*
 * Lets the user pick the card reader in a Qt dialog, after making sure that there is a display to
 * show it on. An empty answer from the dialog ends the tool with the no-reader status.
 */
#include "ToolParts.h"

#include "dialog/ReaderDialog.h"

#include <QApplication>

#include <iostream>

namespace tal::tool {

std::optional<int> ChooseReaderByDialog(int argc, char** argv, std::optional<std::string>& reader) {
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        std::cerr << "taljscard-download: --choose-reader needs a display" << std::endl;
        return exNoReader;
    }
    // Qt needs its application object before any widget. It keeps a reference to argc, and both
    // end with this function.
    QApplication application(argc, argv);
    reader = dialog::SelectReaderByDialog(reader.value_or(""));
    if (reader->empty()) {
        std::cerr << "taljscard-download: no reader chosen" << std::endl;
        return exNoReader;
    }
    return std::nullopt;
}

} // namespace tal::tool
