// The Windows build has neither the verifier (no OpenSSL for mingw) nor the Qt reader dialog
// yet: the options say so and end with the status of a check that could not be made, or of no
// reader chosen.
#include "ToolParts.h"

#include <iostream>

namespace tal::tool {

int CheckImage(const std::vector<std::uint8_t>& /*image*/,
               const std::optional<std::string>& /*roots*/) {
    std::cerr << "taljscard-download: this build cannot check signatures (--verify, --check)"
              << std::endl;
    return exNotVerified;
}

std::optional<int> ChooseReaderByDialog(int /*argc*/, char** /*argv*/,
                                        std::optional<std::string>& /*reader*/) {
    std::cerr << "taljscard-download: this build has no reader dialog: name the reader with "
                 "--reader"
              << std::endl;
    return exNoReader;
}

} // namespace tal::tool
