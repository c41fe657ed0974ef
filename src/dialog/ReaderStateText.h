// What the reader list shows of a reader's state.
#pragma once

#include "pcsc/ReaderState.h"

#include <string>

namespace tal::dialog {

// The reader state as the list shows it.
std::string ReaderStateText(const pcsc::TReaderState& state);

} // namespace tal::dialog
