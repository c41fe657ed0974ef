/*
 * Tests how a user store is read from disk, seeded, searched and written back, using real files. A
 * test typically prepares a file, calls Load, then SeedIfEmpty and SaveIfModified, and compares
 * what lies on disk with literal text. That order matters: seeding leaves a store with rows as it
 * is, and a save writes nothing when nothing was modified. Later tests cover files that load only
 * in part, cannot be read, are reached through a symbolic link or cannot be written.
 */
#include "service/rest/UserStore.h"
#include "support/OwnerOnlyCheck.h"
#include "support/TestFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <vector>

namespace tal::service::rest {
namespace {

// All three seeded user rows carry these same digits, so the stored hash depends on the password
// and not on the user's name.
const std::string StockHash = "67aeea294e1cb515236fd7829c55ec820ef888e8e221814d24d83b3dc4d825dd";

// The file the platform writes at its first clean shutdown, byte for byte.
std::string SeededFile() {
    // Rows are parted by \r\n while each table closes after a bare \n. The text is compared byte
    // for byte, so neither may be normalised. A user's GroupRights is the RowID of a group row: 2
    // leads to Supervisor.
    return "[{\"AuthGroup\":[\r\n"
           "{\"RowID\":1,\"Ident\":\"Admin\",\"SessionTimeout\":10,\"AccessRights\":\"47,1-256,0,"
           "1-256,0,1-256,0,1-256,0\"},\r\n"
           "{\"RowID\":2,\"Ident\":\"Supervisor\",\"SessionTimeout\":60,\"AccessRights\":\"46,1-"
           "256,"
           "0,3-256,0,3-256,0,3-256,0\"},\r\n"
           "{\"RowID\":3,\"Ident\":\"User\",\"SessionTimeout\":60,\"AccessRights\":\"14,3-256,0,3-"
           "256,"
           "0,3-256,0,3-256,0\"},\r\n"
           "{\"RowID\":4,\"Ident\":\"Guest\",\"SessionTimeout\":60,\"AccessRights\":\"0,3-256,0,0,"
           "0,"
           "0\"}]\n},{\"AuthUser\":[\r\n"
           "{\"RowID\":1,\"LogonName\":\"Admin\",\"DisplayName\":\"Admin\",\"PasswordHashHexa\":"
           "\"" +
           StockHash +
           "\",\"GroupRights\":1,\"Data\":null},\r\n"
           "{\"RowID\":2,\"LogonName\":\"Supervisor\",\"DisplayName\":\"Supervisor\","
           "\"PasswordHashHexa\":\"" +
           StockHash +
           "\",\"GroupRights\":2,\"Data\":null},\r\n"
           "{\"RowID\":3,\"LogonName\":\"User\",\"DisplayName\":\"User\",\"PasswordHashHexa\":\"" +
           StockHash + "\",\"GroupRights\":3,\"Data\":null}]\n}]";
}

// Binary mode keeps \r\n intact on Windows, where text mode would turn it into \n and hide a wrong
// line ending. A file that cannot be opened gives an empty string, so it shows up as a mismatch
// and not as an exception.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// GoogleTest makes a new fixture object for each test, so Folder and Path are set anew. TearDown
// also runs after a failed ASSERT and removes the backups and links a test left behind.
struct UserStore : ::testing::Test {
    std::string Folder = testing::OwnTestFolder("store").string();
    // Must stay declared after Folder, because members are initialised in the order of their
    // declaration and this one is built from it.
    std::string Path = (std::filesystem::path(Folder) / "test.json").string();
    void TearDown() override { std::filesystem::remove_all(Folder); }

    // Gives full paths in whatever order the directory lists them, so a test that expects more
    // than one backup would have to sort them first.
    std::vector<std::string> Backups() const {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(Folder)) {
            const std::string name = entry.path().filename().string();
            // The dot that ends the prefix keeps test.json itself out, and the suffix keeps out
            // other neighbours such as test.json.part. The size check comes before substr because
            // size() - 4 would wrap around on a shorter name.
            if (name.rfind("test.json.", 0) == 0 && name.size() > 4 &&
                name.substr(name.size() - 4) == ".bak") {
                found.push_back(entry.path().string());
            }
        }
        return found;
    }
};

TEST_F(UserStore, FirstStartSeedsAndQuitWritesThePlatformLayoutOwnerOnly) {
    TUserStore store;
    store.Load(Path); // no file yet
    store.SeedIfEmpty(TUserStore::StockSeedPassword);
    // ASSERT and not EXPECT, since the checks below read the file that this call has to write.
    ASSERT_TRUE(store.SaveIfModified(Path));
    EXPECT_EQ(ReadAll(Path), SeededFile());
    EXPECT_EQ(testing::OpenToOthers(Path), "") << "the store holds the password hashes";

    // A new object, so that what it holds can only come from the file just written.
    TUserStore second;
    second.Load(Path);
    second.SeedIfEmpty(TUserStore::StockSeedPassword);
    EXPECT_FALSE(second.SaveIfModified(Path)) << "a second start loads and writes nothing";
    EXPECT_EQ(second.Users().size(), 3u);
    EXPECT_TRUE(Backups().empty()) << "a store that loaded whole is not backed up";
}

// Seeds without loading first, which a new store allows because it is already empty.
TEST_F(UserStore, TheSeedPasswordIsASetting) {
    TUserStore store;
    store.SeedIfEmpty("Tal#2024");
    EXPECT_EQ(store.FindUser("Supervisor")->PasswordHashHexa,
              "eeeb78713a883cf9264140f0efe8212cfcd31ad47fd781c5ed5f69b1a2ffb1b5");
}

TEST_F(UserStore, LoadsWhatThePlatformOrAHandEditWrote) {
    // The platform's own file, a row keyed "ID", an added Guest user and free white space.
    std::string file = SeededFile();
    // Replaces the 8 characters {"RowID" with {"ID", which leaves :3 as the value. Searching up to
    // LogonName picks the user row, as the group row numbered 3 goes on with Ident.
    file.replace(file.find("{\"RowID\":3,\"LogonName\""), 8, "{\"ID\"");
    // Only the end of the file matches ]\n}], because the group table is followed by a comma and a
    // second object. The new row therefore lands after user 3, and it leaves out the display name,
    // hash and data.
    file.insert(file.rfind("]\n}]"), ",\r\n  {\"RowID\":4, \"LogonName\":\"Visitor\", "
                                     "\"GroupRights\":4}");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before Load opens it.
    std::ofstream(Path, std::ios::binary) << file;
    TUserStore store;
    store.Load(Path);
    ASSERT_EQ(store.Groups().size(), 4u);
    ASSERT_EQ(store.Users().size(), 4u);
    EXPECT_EQ(store.Users()[2].RowID, 3);
    const TAuthUser* user = store.FindUser("user");
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->LogonName, "User") << "found without regard to case";
    // Compares pointers: both lookups must lead to the same row inside the store, not to equal
    // copies.
    EXPECT_EQ(store.FindUser("3"), user) << "a number is tried as a row id first";
    EXPECT_EQ(store.FindUser("nobody"), nullptr);
    const TAuthUser* visitor = store.FindUser("Visitor");
    ASSERT_NE(visitor, nullptr);
    // GroupRights 4 leads to the Guest group, whose AccessRights begin with 0, while those of
    // group 3 begin with 14.
    EXPECT_FALSE(store.FindGroup(visitor->GroupRights)->MayCallServices()) << "Guest";
    EXPECT_TRUE(store.FindGroup(user->GroupRights)->MayCallServices());
    // The store already has rows, so seeding must change nothing, or the next save would overwrite
    // a hand-edited file.
    store.SeedIfEmpty(TUserStore::StockSeedPassword);
    EXPECT_FALSE(store.Modified());
}

// The two outcomes differ: an unknown table ends the loading quietly, so the AuthGroup table
// behind it is not read, while text that is not JSON throws.
TEST_F(UserStore, AnUnknownTableStopsLoadingAndGarbageIsAnError) {
    std::ofstream(Path, std::ios::binary)
        << R"([{"Other":[{"RowID":1}]},{"AuthGroup":[{"RowID":1,"Ident":"Admin"}]}])";
    TUserStore store;
    store.Load(Path);
    EXPECT_TRUE(store.Groups().empty());
    std::ofstream(Path, std::ios::binary) << "not json";
    TUserStore broken;
    EXPECT_THROW(broken.Load(Path), std::runtime_error);
}

TEST_F(UserStore, AStoreThatCannotBeReadStopsStartUpNamingTheFileAndTheReason) {
    // Make puts the unreadable thing at the path it is given, and Reason is a piece of the
    // system's error text that must turn up in the exception.
    struct TCase {
        const char* Name;
        std::function<void(const std::string&)> Make;
        const char* Reason;
    };
    const std::vector<TCase> cases = {
#ifdef _WIN32
        // The system's own text: "Access is denied." (Wine: "Access denied").
        {"a folder of that name",
         [](const std::string& path) { std::filesystem::create_directory(path); }, "denied"},
#else
        {"a folder of that name",
         [](const std::string& path) { std::filesystem::create_directory(path); },
         "Is a directory"},
        // POSIX's modes: a file that exists and cannot be read.
        {"no read permission",
         [](const std::string& path) {
             std::ofstream(path) << "[]";
             ::chmod(path.c_str(), 0);
         },
         "Permission denied"},
#endif
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Clears what the previous case left, be it a folder or a file. A file of mode 0 can still
        // be removed, since POSIX asks for write permission on its folder and not on the file.
        std::filesystem::remove_all(Path);
        c.Make(Path);
#ifndef _WIN32
        // Mode 0 does not stop the superuser, so access() is asked whether the file can be read
        // after all. Without this the case would fail wherever the tests run as root.
        if (std::string(c.Reason) == "Permission denied" && ::access(Path.c_str(), R_OK) == 0) {
            continue; // the superuser reads it anyway; the folder case covers the rule
        }
#endif
        TUserStore store;
        try {
            store.Load(Path);
            // ADD_FAILURE records the failure without throwing, so the handler below is not
            // entered and the remaining cases still run.
            ADD_FAILURE() << "an unreadable store must stop start-up";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(Path), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.Reason), std::string::npos) << e.what();
        }
    }
}

TEST_F(UserStore, AStoreThatDidNotLoadWholeIsBackedUpBeforeItIsWrittenOver) {
    const std::string original =
        R"([{"Other":[{"RowID":1}]},{"AuthGroup":[{"RowID":1,"Ident":"Admin"}]}])";
    std::ofstream(Path, std::ios::binary) << original;
    TUserStore store;
    store.Load(Path);
    EXPECT_TRUE(store.Groups().empty()) << "the loading rule stays: it stops at an unknown table";
    // This flag, and not an exception, tells the caller that rows may have been left out; the save
    // below relies on the same fact to make its backup.
    EXPECT_FALSE(store.LoadedWhole());
    store.SeedIfEmpty(TUserStore::StockSeedPassword);
    std::vector<std::string> notices;
    // The callback receives the message about the backup; the checks below expect exactly one,
    // containing the backup's full path.
    ASSERT_TRUE(store.SaveIfModified(Path, [&](const std::string& m) { notices.push_back(m); }));
    EXPECT_EQ(ReadAll(Path), SeededFile());
    const std::vector<std::string> backups = Backups();
    // Stops the test here if there is no backup, because backups[0] is read next.
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(ReadAll(backups[0]), original) << "the user's file is kept whole";
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find(backups[0]), std::string::npos) << notices[0];

    // Written once, the store now loads whole: a later save makes no second backup.
    TUserStore again;
    again.Load(Path);
    EXPECT_TRUE(again.LoadedWhole());
}

// At start, so that it can be said at once: the partial file is copied aside, the original stays
// until the program writes its own.
TEST_F(UserStore, APartialStoreIsCopiedAsideAtOnceWhenAsked) {
    const std::string original =
        R"([{"Other":[{"RowID":1}]},{"AuthGroup":[{"RowID":1,"Ident":"Admin"}]}])";
    std::ofstream(Path, std::ios::binary) << original;
    TUserStore store;
    store.Load(Path);
    // Returns the path of the copy, or nothing when the store loaded whole, as the end of this
    // test shows.
    const std::optional<std::string> backup = store.KeepCopyIfPartial(Path);
    ASSERT_TRUE(backup);
    EXPECT_EQ(Backups(), std::vector<std::string>{*backup});
    EXPECT_EQ(ReadAll(*backup), original);
    EXPECT_EQ(ReadAll(Path), original) << "the original stays until it is written over";
    // The copy holds the same kind of data as the store, so it must be closed to other users as
    // well.
    EXPECT_EQ(testing::OpenToOthers(*backup), "");
    store.SeedIfEmpty(TUserStore::StockSeedPassword);
    std::vector<std::string> notices;
    // The store remembers that its copy was made, so this save overwrites the partial file without
    // another backup or notice.
    ASSERT_TRUE(store.SaveIfModified(Path, [&](const std::string& m) { notices.push_back(m); }));
    EXPECT_TRUE(notices.empty()) << "no second backup";
    EXPECT_EQ(Backups().size(), 1u);
    TUserStore whole;
    whole.Load(Path);
    EXPECT_FALSE(whole.KeepCopyIfPartial(Path));
}

TEST_F(UserStore, SymbolicLinksAreWrittenThroughOrRefusedNeverFollowedBlindly) {
#ifdef _WIN32
    GTEST_SKIP() << "on Windows the store is replaced where its path names it: making a link "
                    "needs a right users seldom have";
#else
    const std::string elsewhere = Folder + "/real";
    std::filesystem::create_directory(elsewhere);
    const std::string target = elsewhere + "/users.json";
    // An empty array is a valid store without rows, so Load accepts it and SeedIfEmpty then has
    // something to do.
    std::ofstream(target, std::ios::binary) << "[]";
    std::filesystem::create_symlink(target, Path);
    // A stale temporary that points at a file the program must never write.
    const std::string victim = Folder + "/victim";
    std::ofstream(victim, std::ios::binary) << "keep";
    // If the save simply opened this name for writing, it would follow the link and overwrite
    // victim.
    std::filesystem::create_symlink(victim, target + ".part");

    TUserStore store;
    store.Load(Path);
    store.SeedIfEmpty(TUserStore::StockSeedPassword);
    ASSERT_TRUE(store.SaveIfModified(Path));
    EXPECT_TRUE(std::filesystem::is_symlink(Path)) << "the link is kept";
    EXPECT_EQ(ReadAll(target), SeededFile()) << "and written through to its target";
    EXPECT_EQ(ReadAll(victim), "keep");
    // symlink_status looks at the link itself. A plain exists(path) would follow it and could not
    // tell a leftover link from its target.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target + ".part")));

    // A link to nothing is refused with a message naming it.
    std::filesystem::remove(Path);
    // The folder named missing does not exist either, so the link has no place to be written
    // through to.
    std::filesystem::create_symlink(Folder + "/missing/users.json", Path);
    TUserStore dangling;
    // Load must not throw here; the refusal is expected from the save, once seeding has given it
    // something to write.
    dangling.Load(Path);
    dangling.SeedIfEmpty(TUserStore::StockSeedPassword);
    try {
        dangling.SaveIfModified(Path);
        ADD_FAILURE() << "a dangling link must be refused";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(Path), std::string::npos) << e.what();
    }
    EXPECT_TRUE(std::filesystem::is_symlink(Path));
#endif
}

TEST_F(UserStore, AFailedWriteNamesTheFileAndTheSystemsReason) {
    // A plain file stands where the path needs a folder, so the write fails whatever the user's
    // permissions are, even for root.
    const std::string notAFolder = Folder + "/plain";
    std::ofstream(notAFolder) << "x";
    const std::string path = (std::filesystem::path(notAFolder) / "test.json").string();
    TUserStore store;
    store.SeedIfEmpty(TUserStore::StockSeedPassword);
    try {
        store.SaveIfModified(path);
        ADD_FAILURE() << "the write cannot succeed";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
#ifdef _WIN32
        // "The system cannot find the path specified." (Wine: "Path not found").
        std::string what = e.what();
        // Lower case lets one search match both spellings, "path" and "Path". The lambda takes
        // unsigned char because tolower is undefined for negative values other than EOF.
        std::transform(what.begin(), what.end(), what.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        EXPECT_NE(what.find("path"), std::string::npos) << e.what();
#else
        EXPECT_NE(std::string(e.what()).find("Not a directory"), std::string::npos) << e.what();
#endif
    }
}

} // namespace
} // namespace tal::service::rest
