#include "service/rest/UserStore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tal::service::rest {
namespace {

const std::string StockHash = "67aeea294e1cb515236fd7829c55ec820ef888e8e221814d24d83b3dc4d825dd";

// The file the platform writes at its first clean shutdown, byte for byte.
std::string SeededFile() {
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

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct UserStore : ::testing::Test {
    std::string Path = ::testing::TempDir() + "test-" + std::to_string(::getpid()) + ".json";
    void TearDown() override { std::filesystem::remove(Path); }
};

TEST_F(UserStore, FirstStartSeedsAndQuitWritesThePlatformLayoutOwnerOnly) {
    TUserStore store;
    store.Load(Path); // no file yet
    store.SeedIfEmpty(TUserStore::StockSeedPassword);
    ASSERT_TRUE(store.SaveIfModified(Path));
    EXPECT_EQ(ReadAll(Path), SeededFile());
    struct stat info {};
    ASSERT_EQ(::stat(Path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    TUserStore second;
    second.Load(Path);
    second.SeedIfEmpty(TUserStore::StockSeedPassword);
    EXPECT_FALSE(second.SaveIfModified(Path)) << "a second start loads and writes nothing";
    EXPECT_EQ(second.Users().size(), 3u);
}

TEST_F(UserStore, TheSeedPasswordIsASetting) {
    TUserStore store;
    store.SeedIfEmpty("Tal#2024");
    EXPECT_EQ(store.FindUser("Supervisor")->PasswordHashHexa,
              "eeeb78713a883cf9264140f0efe8212cfcd31ad47fd781c5ed5f69b1a2ffb1b5");
}

TEST_F(UserStore, LoadsWhatThePlatformOrAHandEditWrote) {
    // The platform's own file, a row keyed "ID", an added Guest user and free white space.
    std::string file = SeededFile();
    file.replace(file.find("{\"RowID\":3,\"LogonName\""), 8, "{\"ID\"");
    file.insert(file.rfind("]\n}]"), ",\r\n  {\"RowID\":4, \"LogonName\":\"Visitor\", "
                                     "\"GroupRights\":4}");
    std::ofstream(Path, std::ios::binary) << file;
    TUserStore store;
    store.Load(Path);
    ASSERT_EQ(store.Groups().size(), 4u);
    ASSERT_EQ(store.Users().size(), 4u);
    EXPECT_EQ(store.Users()[2].RowID, 3);
    const TAuthUser* user = store.FindUser("user");
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->LogonName, "User") << "found without regard to case";
    EXPECT_EQ(store.FindUser("3"), user) << "a number is tried as a row id first";
    EXPECT_EQ(store.FindUser("nobody"), nullptr);
    const TAuthUser* visitor = store.FindUser("Visitor");
    ASSERT_NE(visitor, nullptr);
    EXPECT_FALSE(store.FindGroup(visitor->GroupRights)->MayCallServices()) << "Guest";
    EXPECT_TRUE(store.FindGroup(user->GroupRights)->MayCallServices());
    store.SeedIfEmpty(TUserStore::StockSeedPassword);
    EXPECT_FALSE(store.Modified());
}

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

} // namespace
} // namespace tal::service::rest
