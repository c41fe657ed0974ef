// The fewest commands a first-generation driver card can be downloaded with (the whole card:
// EF ICC and EF IC, the tachograph application, every file selected once, hashed, read in chunks
// of 253 bytes and signed where signed, Card_Download and Current_Usage among them, the two
// certificates), sent with nothing around them. The lengths come from the card's own EF Application_Identification, as a download must.
#pragma once

#include "support/MinimalCardClient.h"

#include <string>

namespace tal::bench {

void ReferenceDriverDownload(testing::TMinimalCardClient& client);

// A second-generation driver card: the first application as above, then DF Tachograph_G2 with
// the fewest commands its standard allows: the application selected, each certificate read by
// its short EF identifier from its first 204 bytes (the smallest certificate), EF
// Application_Identification (and _V2 on version 2) and every other file read by its short
// identifier, hashed, read to its end in chunks of 256 bytes and signed.
void ReferenceSecondGenerationDriverDownload(testing::TMinimalCardClient& client);

// One of the two on a connection of its own to the reader; largestRead above 256 reads a card
// that takes extended APDUs that many bytes a command. A card that the service reset as the
// connection was made (SCARD_W_RESET_CARD on the first command) is connected to again and the
// sequence started over, as any PC/SC client must.
void ReferenceDriverDownload(const std::string& readerName, bool secondGeneration = false,
                             int largestRead = 0);

} // namespace tal::bench
