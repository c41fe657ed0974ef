/*
 * Changes one account's password in the user store from the command line, and provides the reader
 * that takes the new password from standard input. The command checks the store's location, loads
 * it, seeds it if empty and looks for the account before it asks for a password, so nobody types
 * one for a change that cannot be made. The store's folder is made only once a password has been
 * accepted, just before saving. Results and refusals go to the caller's stream, prompts to
 * standard error.
 */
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

// Ends a message that starts with a reason, and brings the newline with it.
constexpr const char* NotChanged = " : le mot de passe n'est pas changé\n";

// Tells end of input (no value) from a bare Enter (an empty string).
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
                reason = "aucun mot de passe sur l'entrée standard";
                return std::nullopt;
            }
            // A line written on Windows ends in CR LF: the CR is no part of the password.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            return line;
        }
        // Lives until the lambda returns, so it covers both prompts.
        const TNoEcho quiet;
        const std::optional<std::string> first = PromptedLine("Nouveau mot de passe : ");
        // After end of input at the first prompt, the second is not shown.
        const std::optional<std::string> again =
            first ? PromptedLine("Confirmez le mot de passe : ") : std::nullopt;
        if (!first || !again) {
            reason = "aucun mot de passe saisi";
            return std::nullopt;
        }
        if (*first != *again) {
            reason = "les deux saisies diffèrent";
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
    // A bare file name such as test.json has no parent part and lies in the current folder, so
    // there is nothing to make. A folder that exists keeps its permissions.
    if (folder.empty() || fs::exists(folder)) {
        return;
    }
    fs::create_directories(folder);
    // Sets the mode outright, whatever the process's umask gave the new folder.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    // Checked again now that the folders exist, since the first check ran without them.
    refuseUnsafe();
}

int SetPasswordCommand(const std::string& user, const std::string& storePath,
                       const std::string& seedPassword, const TSecretReader& readPassword,
                       std::ostream& out) {
    try {
        if (const std::optional<std::string> unsafe = UnsafeStoreLocation(storePath)) {
            out << "taljscard : " << *unsafe << NotChanged;
            return 1;
        }
        service::rest::TUserStore users;
        users.Load(storePath);
        // Stops before anything is saved, so the entries that could not be read stay in the file.
        if (!users.LoadedWhole()) {
            out << "taljscard : " << storePath
                << " contient des entrées que ce programme ne lit pas : il est laissé tel quel\n";
            return 1;
        }
        // Must come before the lookup, or no account could be found in a new store.
        users.SeedIfEmpty(seedPassword);
        if (users.FindUser(user) == nullptr) {
            out << "taljscard : aucun compte « " << user << " » dans " << storePath << "\n";
            return 1;
        }
        std::string reason;
        const std::optional<std::string> password = readPassword(reason);
        if (!password) {
            out << "taljscard : " << reason << NotChanged;
            return 1;
        }
        // Tested here because any reader may be passed in; two bare Enters agree with each other
        // and arrive as an empty string.
        if (password->empty()) {
            out << "taljscard : un mot de passe vide est refusé" << NotChanged;
            return 1;
        }
        users.SetPassword(user, *password);
        EnsureStoreFolder(storePath);
        users.SaveIfModified(storePath);
        out << "Le mot de passe de « " << users.FindUser(user)->LogonName << " » est changé dans "
            << storePath << "\n";
        return 0;
    } catch (const std::exception& e) {
        // Also receives what EnsureStoreFolder throws, so a refused folder ends as a message and
        // status 1.
        out << "taljscard : " << e.what() << NotChanged;
        return 1;
    }
}

std::string RunningProgramRefusal(const std::string& reason) {
    return "taljscard : " + reason + " : quittez-le, puis changez le mot de passe";
}

} // namespace tal::host
