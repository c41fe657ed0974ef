// The download tool's parts that differ between its builds: the reader dialog (Qt Widgets on
// Linux, Win32 on Windows), and the check of an image's signatures beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tal::tool {

enum TExit {
    exOk = 0,
    exFailed = 1,
    exUsage = 2,
    exNoReader = 2,
    exNoCard = 3,
    exNotVerified = 4
};

// Checks an image with the roots asked for (unless a folder is given, those the program uses:
// the built-in European roots and the program's roots folder), says the verdicts on standard error, and answers the exit status; the verdict's words
// go to verdict when one is given.
int CheckImage(const std::vector<std::uint8_t>& image, const std::optional<std::string>& roots,
               std::string* verdict = nullptr);

// Lets the user choose the reader in the reader dialog: the reader chosen goes to reader;
// answers the exit status when the tool must end instead.
std::optional<int> ChooseReaderByDialog(int argc, char** argv, std::optional<std::string>& reader);

} // namespace tal::tool
