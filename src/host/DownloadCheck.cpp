/*
 * Builds the set of root certificates and judges card images against it.
 * CheckDownloadsAgainstRoots loads the roots once at start, only to learn of a problem to report,
 * then installs a checker that loads them afresh and passes them to CheckDownload.
 */
#include "host/DownloadCheck.h"

#include "host/ProgramOptions.h"
#include "verify/ImageVerifier.h"

#include <filesystem>
#include <stdexcept>

namespace tal::host {

verify::TRootStore LoadRoots(const std::string& folder, const std::string& defaultFolder,
                             std::string& problem) {
    problem.clear();
    std::error_code error;
    // The built-in roots are taken without a problem only when no folder is named and the default
    // one is absent. With the error code, a failed lookup counts as absent instead of throwing. A
    // named folder that is missing still goes to FromFolder.
    if (folder.empty() && !std::filesystem::is_directory(defaultFolder, error)) {
        return verify::TRootStore::BuiltIn();
    }
    try {
        return verify::TRootStore::FromFolder(folder.empty() ? defaultFolder : folder);
    } catch (const std::runtime_error& e) {
        problem = e.what();
        return verify::TRootStore::BuiltIn();
    }
}

service::TImageVerdict CheckDownload(const std::vector<std::uint8_t>& image,
                                     const verify::TRootStore& roots) {
    const verify::TImageCheck check = verify::VerifyCardImage(image, roots);
    if (check.Verified()) {
        return {true, "Téléchargement vérifié"};
    }
    return {false, "Téléchargement non vérifié : " + check.FirstFailure};
}

std::string CheckDownloadsAgainstRoots(service::TTalCard& cardService, const std::string& folder) {
    std::string problem;
    LoadRoots(folder, DefaultRootsFolder(), problem);
    // The folder names are captured by value because the checker runs after this function has
    // returned.
    cardService.SetImageChecker([folder, defaultFolder = DefaultRootsFolder()](
                                    const std::vector<std::uint8_t>& image) {
        // Read again for each card: a few small files, once per download.
        std::string unreadable;
        return CheckDownload(image, LoadRoots(folder, defaultFolder, unreadable));
    });
    if (problem.empty()) {
        return "";
    }
    return "Certificats racines illisibles, seules les racines européennes intégrées servent : " +
           problem;
}

} // namespace tal::host
