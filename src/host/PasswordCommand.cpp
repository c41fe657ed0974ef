#include "host/PasswordCommand.h"

#include "host/ConsoleEcho.h"
#include "host/StoreLocation.h"

#include "service/rest/UserStore.h"

#include <filesystem>
#include <iostream>
#include <stdexcept>

namespace tal::host {

namespace {

namespace fs = std::filesystem;

std::optional<std::string> PromptedLine(const char* prompt) {
    std::cerr << prompt << std::flush;
    std::string line;
    const bool read = static_cast<bool>(std::getline(std::cin, line));
    std::cerr << std::endl; // the Enter typed was not echoed
    return read ? std::optional<std::string>(line) : std::nullopt;
}

} // namespace

TSecretReader StandardInputSecretReader() {
    return [](std::string& reason) -> std::optional<std::string> {
        if (!StandardInputIsTerminal()) {
            std::string line;
            if (!std::getline(std::cin, line)) {
                reason = "no password on standard input";
                return std::nullopt;
            }
            // A line written on Windows ends in CR LF: the CR is no part of the password.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            return line;
        }
        const TNoEcho quiet;
        const std::optional<std::string> first = PromptedLine("New password: ");
        const std::optional<std::string> again =
            first ? PromptedLine("The same again: ") : std::nullopt;
        if (!first || !again) {
            reason = "no password typed";
            return std::nullopt;
        }
        if (*first != *again) {
            reason = "the two passwords differ";
            return std::nullopt;
        }
        return first;
    };
}

void EnsureStoreFolder(const std::string& storePath) {
    const auto refuseUnsafe = [&storePath] {
        if (const std::optional<std::string> unsafe = UnsafeStoreLocation(storePath)) {
            throw std::runtime_error("cannot use the user store " + storePath + ": " + *unsafe);
        }
    };
    refuseUnsafe(); // before making anything through a folder another user could have planted
    const fs::path folder = fs::path(storePath).parent_path();
    if (folder.empty() || fs::exists(folder)) {
        return;
    }
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    refuseUnsafe();
}

int SetPasswordCommand(const std::string& user, const std::string& storePath,
                       const std::string& seedPassword, const TSecretReader& readPassword,
                       std::ostream& out) {
    try {
        if (const std::optional<std::string> unsafe = UnsafeStoreLocation(storePath)) {
            out << "taljscard: " << *unsafe << ": the password is not changed\n";
            return 1;
        }
        service::rest::TUserStore users;
        users.Load(storePath);
        if (!users.LoadedWhole()) {
            out << "taljscard: " << storePath
                << " holds entries this program does not read: it is left as it is\n";
            return 1;
        }
        users.SeedIfEmpty(seedPassword);
        if (users.FindUser(user) == nullptr) {
            out << "taljscard: no account \"" << user << "\" in " << storePath << "\n";
            return 1;
        }
        std::string reason;
        const std::optional<std::string> password = readPassword(reason);
        if (!password) {
            out << "taljscard: " << reason << ": the password is not changed\n";
            return 1;
        }
        if (password->empty()) {
            out << "taljscard: an empty password is refused: the password is not changed\n";
            return 1;
        }
        users.SetPassword(user, *password);
        EnsureStoreFolder(storePath);
        users.SaveIfModified(storePath);
        out << "The password of \"" << users.FindUser(user)->LogonName << "\" is changed in "
            << storePath << "\n";
        return 0;
    } catch (const std::exception& e) {
        out << "taljscard: " << e.what() << "\n";
        return 1;
    }
}

} // namespace tal::host
