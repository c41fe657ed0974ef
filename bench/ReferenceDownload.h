// The fewest commands a first-generation driver card can be downloaded with (the service's file
// list: EF ICC and EF IC, the tachograph application, every file selected once, hashed, read in
// chunks of 253 bytes and signed where signed, the two certificates), sent with nothing around
// them. The lengths come from the card's own EF Application_Identification, as a download must.
#pragma once

#include "support/MinimalCardClient.h"

namespace tal::bench {

void ReferenceDriverDownload(testing::TMinimalCardClient& client);

} // namespace tal::bench
