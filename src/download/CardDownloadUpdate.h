// Telling a card it was downloaded, as the regulation asks of the downloading equipment once a
// download is safe: a driver card's LastCardDownload (EF Card_Download, 050E) set to the time of
// the download, a workshop card's NoOfCalibrationsSinceDownload (its EF Card_Download, 0509) put
// back to zero, in DF Tachograph and, on a second-generation card, in DF Tachograph_G2.
#pragma once

#include "download/DarbSources.h"
#include "download/TachoCommands.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tal::download {

// The card in the reader must be the one downloaded: its EF ICC is read first (the master file
// current, as after a reset) and compared with the image's, and nothing is written to another.
// cardType is EF Application_Identification's (1 driver, 2 workshop); secondApplication says
// whether the card has DF Tachograph_G2. Command failures are answered, never thrown; a card
// that stops answering throws as its channel does.
TCardDownloadUpdate UpdateCardDownload(TTachoCommands& commands,
                                       const std::vector<std::uint8_t>& imageIcc, int cardType,
                                       bool secondApplication,
                                       std::chrono::system_clock::time_point downloaded);

// The value written: LastCardDownload as TimeReal (seconds since 1970, UTC, big-endian), or a
// zero calibration count.
std::vector<std::uint8_t> CardDownloadValue(int cardType,
                                            std::chrono::system_clock::time_point downloaded);

} // namespace tal::download
