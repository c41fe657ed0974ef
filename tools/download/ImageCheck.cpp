/*
 * Checks a card image's signatures against a set of root keys and turns the result into words and
 * an exit status. The roots come from the folder given, or else from the program's own defaults.
 * The image is then verified once against that store, and the chain, each record and the overall
 * verdict go to standard error. Standard output is left alone.
 */
#include "ToolParts.h"

#include "host/DownloadCheck.h"
#include "host/ProgramOptions.h"
#include "verify/ImageVerifier.h"
#include "verify/RootStore.h"

#include <cstdio>
#include <iostream>

namespace tal::tool {

namespace {

const char* VerdictText(verify::TVerdict verdict) {
    switch (verdict) {
    case verify::TVerdict::vdGood:
        return "valide";
    case verify::TVerdict::vdBad:
        return "FAUX";
    case verify::TVerdict::vdNotSigned:
        return "non signé";
    case verify::TVerdict::vdUnchecked:
        // Leaves the switch for the shared return below, so an enum value without a case also
        // reads as not verified rather than as valid.
        break;
    }
    return "non vérifié";
}

} // namespace

int CheckImage(const std::vector<std::uint8_t>& image, const std::optional<std::string>& roots,
               std::string* verdict) {
    verify::TRootStore store;
    if (roots) {
        try {
            // A folder asked for by name must load: a failure ends the check here, before verdict
            // is written, so the caller's string keeps its earlier content.
            store = verify::TRootStore::FromFolder(*roots);
        } catch (const std::exception& e) {
            std::cerr << "taljscard-download: " << e.what() << std::endl;
            return exFailed;
        }
    } else {
        // The roots the program checks against: the built-in ones and its roots folder.
        std::string problem;
        // Unlike a named folder, a problem here is only reported, and the check goes on with the
        // store that was returned.
        store = host::LoadRoots("", host::DefaultRootsFolder(), problem);
        if (!problem.empty()) {
            std::cerr << "taljscard-download: " << problem << std::endl;
        }
    }
    const verify::TImageCheck check = verify::VerifyCardImage(image, store);
    std::cerr << "Chaîne : " << check.ChainWords << std::endl;
    for (const verify::TRecordCheck& record : check.Records) {
        char file[8];
        std::snprintf(file, sizeof file, "%04X", record.FileId);
        std::cerr << "  " << file << (record.Application == 2 ? " (G2)" : "") << " : "
                  << VerdictText(record.Verdict) << " - " << record.Words << std::endl;
    }
    const std::string words = check.Verified()
                                  ? std::string("Téléchargement vérifié")
                                  : "Téléchargement non vérifié : " + check.FirstFailure;
    std::cerr << words << std::endl;
    if (verdict != nullptr) {
        *verdict = words;
    }
    return check.Verified() ? exOk : exNotVerified;
}

} // namespace tal::tool
