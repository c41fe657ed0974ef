/*
 * Checks how the command line and the settings file become one set of program options, and how a
 * mistake in either gives no options and a message instead. The fixture points XDG_CONFIG_HOME at
 * a folder of its own, each test writes taljscard.conf there, and ParseProgramOptions then finds
 * it as it would find a user's. Values given on the line replace those of the settings, which
 * replace the defaults. The choice of the store also depends on the current folder, which the last
 * test changes and has to put back.
 */
#include "host/ProgramOptions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace tal::host {
namespace {

namespace fs = std::filesystem;
using TList = std::vector<std::string>;

struct ProgramOptions : ::testing::Test {
    fs::path Config = fs::path(::testing::TempDir()) / ("config-" + std::to_string(::getpid()));
    // The settings folder is made here because WriteSettings opens a file and creates no folder.
    // The variable has to be set before the first parse, or the settings of whoever runs the tests
    // would be read.
    void SetUp() override {
        fs::remove_all(Config);
        fs::create_directories(Config / "Korvane" / "CardService");
        ::setenv("XDG_CONFIG_HOME", Config.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(Config); }
    // Replaces the whole file, so a test can call it again with other settings. The stream is a
    // temporary and closes at the end of the statement, before any parse.
    void WriteSettings(const std::string& text) const {
        std::ofstream(Config / "Korvane" / "CardService" / "taljscard.conf") << text;
    }
};

TEST_F(ProgramOptions, LoopbackByDefaultAndOtherAddressesOnlyWhenAsked) {
    struct TCase {
        const char* Name;
        std::string Settings;
        TList Arguments;
        TList Addresses;
        TList Origins;
        int Port;
    };
    const TCase cases[] = {
        {"nothing said", "", {}, {"127.0.0.1", "::1"}, {}, 8889},
        {"one address", "", {"--address", "0.0.0.0"}, {"0.0.0.0"}, {}, 8889},
        {"a list and a repeat",
         "",
         {"--address", "127.0.0.1, 10.1.2.3", "--address", "::"},
         {"127.0.0.1", "10.1.2.3", "::"},
         {},
         8889},
        {"the settings file",
         "# opened for the office's terminal server\n"
         "Addresses = 0.0.0.0\n"
         "AllowedOrigins = https://fleet.example/, http://localhost:3000\n"
         "Port = 9000\n",
         {},
         {"0.0.0.0"},
         {"https://fleet.example", "http://localhost:3000"},
         9000},
        {"the command line wins",
         "Addresses = 0.0.0.0\nPort = 9000\nAllowedOrigins = https://a.example\n",
         {"--port", "9100", "--address", "::1", "--allow-origin", "https://b.example"},
         {"::1"},
         {"https://b.example"},
         9100},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Written even when the text is empty, otherwise the settings of the case before would
        // still be in force.
        WriteSettings(c.Settings);
        std::ostringstream errors;
        const auto options = ParseProgramOptions(c.Arguments, errors);
        // An assertion that ends the test, as the lines below dereference the options.
        ASSERT_TRUE(options) << errors.str();
        EXPECT_EQ(options->Addresses, c.Addresses);
        EXPECT_EQ(options->AllowedOrigins, c.Origins);
        EXPECT_EQ(options->Port, c.Port);
    }
}

TEST_F(ProgramOptions, HostNamesTheServiceIsReachedByComeFromTheLineOrTheSettings) {
    WriteSettings("AllowedHosts = tsrv01, fleet-terminal.corp.example\n");
    std::ostringstream errors;
    auto options = ParseProgramOptions({}, errors);
    ASSERT_TRUE(options) << errors.str();
    EXPECT_EQ(options->AllowedHosts, (TList{"tsrv01", "fleet-terminal.corp.example"}));
    // The hosts of the settings are still in the file but are replaced, not extended: the two
    // options give tsrv02, then a.example and b from the one comma list.
    options =
        ParseProgramOptions({"--allow-host", "tsrv02", "--allow-host", "a.example,b"}, errors);
    ASSERT_TRUE(options) << errors.str();
    EXPECT_EQ(options->AllowedHosts, (TList{"tsrv02", "a.example", "b"}));
}

// The whole card is downloaded and told it was, unless the settings say otherwise; a word the
// settings do not know stops the start rather than pick one.
TEST_F(ProgramOptions, TheCardsDownloadSettings) {
    struct TCase {
        std::string Settings;
        bool Accepted;
        download::TFileSelection Files;
        bool Update;
    };
    // The refused rows leave the last two fields empty, as they are compared only when options
    // come back. Only the exact words count: "all" is not taken for "whole", nor "no" for "false".
    const TCase cases[] = {
        {"", true, download::TFileSelection::fsWholeCard, true},
        {"FileList = original\nUpdateLastDownload = false\n", true,
         download::TFileSelection::fsOriginal, false},
        {"FileList = whole\nUpdateLastDownload = true\n", true,
         download::TFileSelection::fsWholeCard, true},
        {"FileList = all\n", false, {}, {}},
        {"UpdateLastDownload = no\n", false, {}, {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Settings);
        WriteSettings(c.Settings);
        std::ostringstream errors;
        const auto options = ParseProgramOptions({}, errors);
        ASSERT_EQ(options.has_value(), c.Accepted) << errors.str();
        if (options) {
            EXPECT_EQ(options->Files, c.Files);
            EXPECT_EQ(options->UpdateLastDownload, c.Update);
        } else {
            // The message has to name the setting at fault. The name is the text up to the first
            // space: "FileList = all" gives "FileList".
            EXPECT_NE(errors.str().find(c.Settings.substr(0, c.Settings.find(' '))),
                      std::string::npos)
                << errors.str();
        }
    }
}

TEST_F(ProgramOptions, MistakesAreToldAndStopTheStart) {
    // Zero is a number but out of range, and 88x is refused whole rather than read as 88. Each row
    // has at least one argument, which the failure message below relies on when it prints the
    // first.
    const std::vector<std::pair<TList, std::string>> cases = {
        {{"--port", "0"}, "1 to 65535"},
        {{"--port", "88x"}, "1 to 65535"},
        {{"--address"}, "missing value: --address"},
        {{"--bogus"}, "unknown option"},
        {{"--settings", "/nonexistent/taljscard.conf"},
         "/nonexistent/taljscard.conf: No such file or directory"},
    };
    for (const auto& [arguments, told] : cases) {
        std::ostringstream errors;
        EXPECT_FALSE(ParseProgramOptions(arguments, errors)) << arguments[0];
        EXPECT_NE(errors.str().find(told), std::string::npos) << errors.str();
    }
}

TEST(LoopbackOnly, TellsAddressesThatOnlyThisMachineReaches) {
    EXPECT_TRUE(LoopbackOnly({"127.0.0.1", "::1"}));
    EXPECT_TRUE(LoopbackOnly({"127.0.0.2", "localhost"}));
    EXPECT_FALSE(LoopbackOnly({"127.0.0.1", "0.0.0.0"}));
    EXPECT_FALSE(LoopbackOnly({"::"}));
    EXPECT_FALSE(LoopbackOnly({"192.168.1.20"}));
}

} // namespace
} // namespace tal::host

namespace tal::host {
namespace {

// The accounts stay where the program is started from when a store is there (as the platform's
// programs keep it); otherwise, as when the desktop session or the service manager starts it in
// the home folder, in the program's configuration folder. A store named always wins.
TEST_F(ProgramOptions, TheStoreIsTheCurrentFoldersElseTheConfigurationFolders) {
    const fs::path here = Config / "started-in";
    fs::create_directories(here);
    // The current folder belongs to the whole process, so it is kept here and restored at the end,
    // before TearDown deletes the folder the test has moved into.
    const fs::path before = fs::current_path();
    fs::current_path(here);
    std::ostringstream errors;
    const std::string configured = (Config / "Korvane" / "CardService" / "test.json").string();
    // No store exists anywhere yet: the configuration folder's path is the answer even though the
    // file is still to be made.
    EXPECT_EQ(ParseProgramOptions({}, errors)->Store, configured);
    std::ofstream(here / "test.json") << "[]";
    // The name stays relative, so it means this file only as long as the current folder does not
    // change.
    EXPECT_EQ(ParseProgramOptions({}, errors)->Store, "test.json");
    EXPECT_EQ(ParseProgramOptions({"--store", "/elsewhere/users.json"}, errors)->Store,
              "/elsewhere/users.json");
    WriteSettings("Store = /set/users.json\n");
    // The file in the current folder is still there, so this shows that a store named in the
    // settings goes before one that is merely found.
    EXPECT_EQ(ParseProgramOptions({}, errors)->Store, "/set/users.json");
    EXPECT_EQ(ParseProgramOptions({"--set-password", "User"}, errors)->SetPasswordUser, "User");
    fs::current_path(before);
    // One stream served all the calls above, so a complaint from any of them would show here.
    EXPECT_EQ(errors.str(), "");
}

} // namespace
} // namespace tal::host
