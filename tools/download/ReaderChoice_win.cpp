// The reader dialog of the Windows program, for --choose-reader.
#include "ToolParts.h"

#include "host/ReaderDialog_win.h"

#include <windows.h>

#include <commctrl.h>

#include <iostream>

namespace tal::tool {

std::optional<int> ChooseReaderByDialog(int /*argc*/, char** /*argv*/,
                                        std::optional<std::string>& reader) {
    // The list-view window classes are registered before the dialog runs, since Windows cannot
    // create a window of an unregistered class. The structure's first field must hold its own
    // size.
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_LISTVIEW_CLASSES};
    ::InitCommonControlsEx(&controls);
    host::TReaderDialogWin dialog;
    reader = dialog.Run(nullptr, reader.value_or(""));
    // The assignment above always fills the optional, so no choice shows as an empty string, not
    // as an empty optional.
    if (reader->empty()) {
        std::cerr << "taljscard-download: no reader chosen" << std::endl;
        return exNoReader;
    }
    return std::nullopt;
}

} // namespace tal::tool
