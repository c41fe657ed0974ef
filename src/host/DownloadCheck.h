// The program's check of each card download: the roots it trusts (the built-in European roots of
// both generations, and the root and link certificates of a folder) and the verdict in the words
// of its log and alerts.
#pragma once

#include "service/TalCardService.h"
#include "verify/RootStore.h"

#include <string>
#include <vector>

namespace tal::host {

// The built-in roots and the files of the folder named, or without one of defaultFolder when it
// exists. A folder that cannot be read gives the built-in roots, and problem says why.
verify::TRootStore LoadRoots(const std::string& folder, const std::string& defaultFolder,
                             std::string& problem);

// "Téléchargement vérifié", or "Téléchargement non vérifié : " and the first failure.
service::TImageVerdict CheckDownload(const std::vector<std::uint8_t>& image,
                                     const verify::TRootStore& roots);

// Has the card service check each card's download before offering it, against the roots of
// LoadRoots(folder, DefaultRootsFolder()) read again for each card (a root or link certificate
// put in the folder while the program runs counts from the next card); answers the alert for
// the roots' problem at start, empty when there is none.
std::string CheckDownloadsAgainstRoots(service::TTalCard& cardService, const std::string& folder);

} // namespace tal::host
