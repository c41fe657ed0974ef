// Where the user store may lie: each way another user could have written it, or swapped a folder
// on its way, is refused with words naming what is wrong; the usual places are taken.
#include "host/PasswordCommand.h"
#include "host/StoreLocation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <unistd.h>

namespace tal::host {
namespace {

namespace fs = std::filesystem;

TEST(StoreLocation, AStoreAnotherUserCouldHaveWrittenIsRefused) {
    const fs::path root = fs::path(::testing::TempDir()) / ("store-at-" + std::to_string(::getpid()));
    struct TCase {
        const char* Name;
        // A std::function rather than a function pointer, as some cases capture the chmod helper
        // below.
        std::function<void(const fs::path& folder)> Prepare;
        const char* Words; // in the refusal; null: taken
        bool AsRootOnly = false;
    };
    // Replaces all the permission bits instead of adding to them, so the umask of whoever runs the
    // tests has no say in the result.
    const auto chmod = [](const fs::path& path, fs::perms perms) {
        fs::permissions(path, perms, fs::perm_options::replace);
    };
    const TCase cases[] = {
        {"the user's own folder, no store yet", [](const fs::path&) {}, nullptr},
        {"the user's own store",
         [](const fs::path& folder) { std::ofstream(folder / "Korvane/CardService/test.json"); },
         nullptr},
        {"a store that is a link to the user's own file (kept elsewhere on purpose)",
         [](const fs::path& folder) {
             std::ofstream(folder / "elsewhere.json");
             // A link is accepted as the last part of the path when it leads to the user's own
             // file; the case further down shows that a link in place of a folder is not.
             fs::create_symlink(folder / "elsewhere.json", folder / "Korvane/CardService/test.json");
         },
         nullptr},
        {"a store folder that every user may write",
         [&](const fs::path& folder) {
             chmod(folder / "Korvane/CardService", fs::perms::all);
         },
         "est modifiable par d'autres utilisateurs"},
        {"a store any user may write",
         [&](const fs::path& folder) {
             std::ofstream(folder / "Korvane/CardService/test.json");
             // The mode is 0602: the group has no rights at all, so write permission for others is
             // enough for the refusal by itself.
             chmod(folder / "Korvane/CardService/test.json",
                   fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
         },
         "est modifiable par d'autres utilisateurs"},
        {"a folder on the way that is a link to another folder",
         [](const fs::path& folder) {
             // The real folder is moved aside and a link takes its old name, so the path still
             // leads to the same store. Owner and permissions are unchanged, and the link is the
             // only reason to refuse.
             fs::rename(folder / "Korvane", folder / "theirs");
             fs::create_directory_symlink(folder / "theirs", folder / "Korvane");
         },
         "est un lien symbolique"},
        {"a store planted by another user",
         [](const fs::path& folder) {
             const fs::path store = folder / "Korvane/CardService/test.json";
             std::ofstream(store).put('x');
             // Giving a file to another user takes root, hence the flag on this row. The assertion
             // leaves only this lambda when it fails, not the test.
             ASSERT_EQ(::chown(store.c_str(), 65534, 65534), 0);
         },
         "appartient à un autre utilisateur", true},
        {"a store folder of another user",
         [](const fs::path& folder) {
             ASSERT_EQ(::chown((folder / "Korvane/CardService").c_str(), 65534, 65534), 0);
         },
         "appartient à un autre utilisateur", true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Run as an ordinary user, the rows that need another owner are left out with a word on
        // the output, and the others still count.
        if (c.AsRootOnly && ::getuid() != 0) {
            std::cout << "not as root: " << c.Name << " is not made\n";
            continue;
        }
        // Built anew for each case, so links, owners and modes of the one before are gone.
        fs::remove_all(root);
        fs::create_directories(root / "Korvane/CardService");
        c.Prepare(root);
        const std::string store = (root / "Korvane/CardService/test.json").string();
        const std::optional<std::string> unsafe = UnsafeStoreLocation(store);
        if (c.Words == nullptr) {
            EXPECT_FALSE(unsafe) << *unsafe;
            // The check and the function that makes the folder have to agree: what the first
            // accepts the second must not throw on, and the other way round below.
            EXPECT_NO_THROW(EnsureStoreFolder(store));
        } else {
            ASSERT_TRUE(unsafe);
            EXPECT_NE(unsafe->find(c.Words), std::string::npos) << *unsafe;
            EXPECT_THROW(EnsureStoreFolder(store), std::runtime_error);
            std::ostringstream said;
            // The account exists in a fresh store and the reader gives a usable password, so only
            // the location can cause the refusal. The same words have to reach the user through
            // the command.
            EXPECT_EQ(SetPasswordCommand("User", store, "seed",
                                         [](std::string&) { return std::string("secret"); },
                                         said),
                      1);
            EXPECT_NE(said.str().find(c.Words), std::string::npos) << said.str();
        }
    }
    fs::remove_all(root);
}

// A password typed into a script on Windows ends its line with CR LF: the CR is not kept.
TEST(StoreLocation, APasswordReadFromALineLeavesItsLineEndOut) {
    // The third input has no line end at all: the end of the input closes the line, and the
    // password still counts.
    for (const char* input : {"s3cret\n", "s3cret\r\n", "s3cret"}) {
        std::istringstream typed(input);
        // The reader takes its line from std::cin, so the stream's buffer is swapped for the
        // test's text. It has to be put back before typed goes out of scope, or std::cin would be
        // left with a buffer that no longer exists.
        std::streambuf* const kept = std::cin.rdbuf(typed.rdbuf());
        std::string reason;
        const std::optional<std::string> password = StandardInputSecretReader()(reason);
        std::cin.rdbuf(kept);
        // Reading the input without a line end runs into the end of the file; that state must not
        // stay on std::cin for whoever reads it next.
        std::cin.clear();
        EXPECT_EQ(password, std::optional<std::string>("s3cret")) << input;
    }
}

} // namespace
} // namespace tal::host
