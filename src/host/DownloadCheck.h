// The program's check of each card download: the roots it trusts (the built-in European root of
// the first generation, and the root and link certificates of a folder) and the verdict in the
// words of its log and alerts.
#pragma once

#include "service/TalCardService.h"
#include "verify/RootStore.h"

#include <string>
#include <vector>

namespace tal::host {

// A folder named replaces the built-in root; without one, the built-in root and the files of
// defaultFolder when it exists. A named folder that cannot be read gives the built-in root, and
// problem says why.
verify::TRootStore LoadRoots(const std::string& folder, const std::string& defaultFolder,
                             std::string& problem);

// "Téléchargement vérifié", or "Téléchargement non vérifié : " and the first failure.
service::TImageVerdict CheckDownload(const std::vector<std::uint8_t>& image,
                                     const verify::TRootStore& roots);

// Has the card service check each card's download before offering it, against the roots of
// LoadRoots(folder, DefaultRootsFolder()); answers the alert for the roots' problem, empty when
// there is none.
std::string CheckDownloadsAgainstRoots(service::TTalCard& cardService, const std::string& folder);

} // namespace tal::host
