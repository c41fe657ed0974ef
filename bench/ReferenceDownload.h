// The fewest commands a first-generation driver card can be downloaded with (the service's file
// list: EF ICC and EF IC, the tachograph application, every file selected once, hashed, read in
// chunks of 253 bytes and signed where signed, the two certificates), sent with nothing around
// them. The lengths come from the card's own EF Application_Identification, as a download must.
#pragma once

#include "support/MinimalCardClient.h"

#include <string>

namespace tal::bench {

void ReferenceDriverDownload(testing::TMinimalCardClient& client);

// The same on a connection of its own to the reader. A card that the service reset as the
// connection was made (SCARD_W_RESET_CARD on the first command) is connected to again and the
// sequence started over, as any PC/SC client must.
void ReferenceDriverDownload(const std::string& readerName);

} // namespace tal::bench
