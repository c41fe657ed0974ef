// Waits on the smart-card service for a reader's card state instead of sleeping blindly.
#pragma once

#include <string>

namespace tal::testing {

enum class TCardPresence { cpPresent, cpAbsent };

// True once the reader reports the state (a card counts as present only with its ATR), false
// when timeoutMs passes first or the service cannot be reached.
bool WaitForReaderState(const std::string& readerName, TCardPresence wanted, int timeoutMs);

} // namespace tal::testing
