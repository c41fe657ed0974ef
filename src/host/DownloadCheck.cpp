#include "host/DownloadCheck.h"

#include "host/ProgramOptions.h"
#include "verify/ImageVerifier.h"

#include <filesystem>
#include <stdexcept>

namespace tal::host {

verify::TRootStore LoadRoots(const std::string& folder, const std::string& defaultFolder,
                             std::string& problem) {
    problem.clear();
    if (!folder.empty()) {
        try {
            return verify::TRootStore::FromFolder(folder);
        } catch (const std::runtime_error& e) {
            problem = e.what();
            return verify::TRootStore::BuiltIn();
        }
    }
    verify::TRootStore roots;
    std::error_code error;
    if (std::filesystem::is_directory(defaultFolder, error)) {
        try {
            roots = verify::TRootStore::FromFolder(defaultFolder);
        } catch (const std::runtime_error& e) {
            problem = e.what();
        }
    }
    roots.AddG1Root(verify::EuropeanG1RootKeyFile());
    return roots;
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
    cardService.SetImageChecker(
        [roots = LoadRoots(folder, DefaultRootsFolder(), problem)](
            const std::vector<std::uint8_t>& image) { return CheckDownload(image, roots); });
    if (problem.empty()) {
        return "";
    }
    return "Certificats racines illisibles, seule la racine européenne intégrée sert : " + problem;
}

} // namespace tal::host
