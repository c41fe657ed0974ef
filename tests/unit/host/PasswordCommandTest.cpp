// taljscard --set-password: the account's new password lands in the store, written as the
// program writes it; every refusal leaves the store as it was.
#include "host/PasswordCommand.h"
#include "service/rest/UserStore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tal::host {
namespace {

namespace fs = std::filesystem;
using service::rest::TUserStore;

// Stands in for the prompt: the closure keeps its own copies of both values and gives the same
// answer on each call. The reason is written even when a password is returned, as the empty string
// then; nullopt means nothing was read, and the command has to put the reason into its refusal.
TSecretReader Typed(std::optional<std::string> password, std::string reason = "") {
    return [=](std::string& why) {
        why = reason;
        return password;
    };
}

// Read in binary, so that two results compare equal only when the files hold the same bytes. A
// file that cannot be opened gives an empty string, not a failure.
std::string Contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct PasswordCommand : ::testing::Test {
    // The process id keeps two runs at the same time out of each other's folder. SetUp removes the
    // folder and does not create it, so the command has to make every folder down to the store by
    // itself.
    fs::path Folder = fs::path(::testing::TempDir()) / ("password-" + std::to_string(::getpid()));
    fs::path Store = Folder / "config" / "Korvane" / "test.json";
    void SetUp() override { fs::remove_all(Folder); }
    void TearDown() override { fs::remove_all(Folder); }

    // Each call fills a new store object from the disk, so the checks see what the command wrote
    // and nothing kept in memory.
    TUserStore Loaded() const {
        TUserStore users;
        users.Load(Store.string());
        return users;
    }
};

TEST_F(PasswordCommand, AFreshStoreGetsTheStockAccountsAndTheNewPassword) {
    std::ostringstream said;
    // The account is asked for as "user" and reported as "User": the name is matched without
    // regard to case. The seed becomes the password of the stock accounts, which is why Admin and
    // Supervisor still answer to it below.
    ASSERT_EQ(SetPasswordCommand("user", Store.string(), "seed", Typed("n3w secret"), said), 0)
        << said.str();
    EXPECT_NE(said.str().find("« User » est changé"), std::string::npos) << said.str();
    const TUserStore users = Loaded();
    EXPECT_EQ(users.AccountsWithPassword("n3w secret"), std::vector<std::string>{"User"});
    EXPECT_EQ(users.AccountsWithPassword("seed"),
              (std::vector<std::string>{"Admin", "Supervisor"}));
    struct stat info {};
    ASSERT_EQ(::stat(Store.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the hashes are the owner's alone";
    ASSERT_EQ(::stat(Store.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << "a folder made for it is the owner's alone";

    // Again, by row id, on the store now there: only that account changes.
    ASSERT_EQ(SetPasswordCommand("1", Store.string(), "other", Typed("admin pass"), said), 0);
    // Row id 1 is Admin. The seed passed this time, "other", plays no part, as the store already
    // has its accounts: User keeps "n3w secret".
    EXPECT_EQ(Loaded().AccountsWithPassword("admin pass"), std::vector<std::string>{"Admin"});
    EXPECT_EQ(Loaded().AccountsWithPassword("n3w secret"), std::vector<std::string>{"User"});
}

TEST_F(PasswordCommand, RefusalsLeaveTheStoreAsItWas) {
    std::ostringstream said;
    ASSERT_EQ(SetPasswordCommand("User", Store.string(), "seed", Typed("first"), said), 0);
    // Taken after one successful change, so the refusals are tried against a real store and a
    // rewrite of any kind would show.
    const std::string before = Contents(Store);
    const struct {
        const char* Name;
        std::string User;
        TSecretReader Read;
        const char* Said;
    } cases[] = {
        {"no such account", "Nobody", Typed("x"), "aucun compte « Nobody »"},
        {"the two entries differ", "User", Typed(std::nullopt, "les deux saisies diffèrent"),
         "les deux saisies diffèrent : le mot de passe n'est pas changé"},
        {"nothing on the input", "User", Typed(std::nullopt, "aucun mot de passe"),
         "aucun mot de passe : le mot de passe n'est pas changé"},
        {"an empty password", "User", Typed(""), "un mot de passe vide est refusé"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::ostringstream refusal;
        EXPECT_EQ(SetPasswordCommand(c.User, Store.string(), "seed", c.Read, refusal), 1);
        EXPECT_NE(refusal.str().find(c.Said), std::string::npos) << refusal.str();
        EXPECT_EQ(Contents(Store), before);
    }
    // A store holding a table this program does not read is not rewritten without it.
    const std::string foreign = before.substr(0, before.rfind(']')) + ",{\"Other\":[]}]";
    // The added table is spliced in before the last bracket: [...] becomes [...,{"Other":[]}],
    // still a valid array. The temporary stream closes at the end of the statement, so the text is
    // on the disk before the command reads it.
    std::ofstream(Store, std::ios::binary | std::ios::trunc) << foreign;
    std::ostringstream refusal;
    EXPECT_EQ(SetPasswordCommand("User", Store.string(), "seed", Typed("second"), refusal), 1);
    EXPECT_NE(refusal.str().find("contient des entrées que ce programme ne lit pas"), std::string::npos)
        << refusal.str();
    EXPECT_EQ(Contents(Store), foreign);
}

} // namespace
} // namespace tal::host
