// The Windows command line (CLI11) completed from the settings file as on Linux.
#include "host/ProgramOptions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tal::host {
namespace {

// The fixture gives each test a freshly written settings file in the test temp folder and removes
// it afterwards, so values can come from both the file and the command line.
struct ProgramOptionsWin : ::testing::Test {
    std::filesystem::path Settings =
        std::filesystem::path(::testing::TempDir()) / "taljscard-options-test.conf";
    void SetUp() override {
        std::ofstream(Settings) << "# a comment\nPort = 18000\nStore = from-settings.json\n"
                                   "AllowedOrigins = https://fleet.example/\n"
                                   "RootCertificates = Z:\\roots-from-settings\n";
    }
    void TearDown() override { std::filesystem::remove(Settings); }
    // Appends --settings with the fixture's path to the arguments under test, so even an empty
    // list reads the file above. The parser's messages reach the caller only when errors is given.
    std::optional<TProgramOptions> Parse(std::vector<std::string> arguments,
                                         std::string* errors = nullptr) {
        arguments.push_back("--settings");
        arguments.push_back(Settings.string());
        std::ostringstream told;
        auto options = ParseProgramOptions(arguments, told);
        if (errors != nullptr) {
            *errors = told.str();
        }
        return options;
    }
};

TEST_F(ProgramOptionsWin, TheCommandLineWinsOverTheSettingsFile) {
    const auto fromFile = Parse({});
    ASSERT_TRUE(fromFile);
    EXPECT_EQ(fromFile->Port, 18000);
    EXPECT_EQ(fromFile->Store, "from-settings.json");
    // The file spells this origin with a closing slash and the parsed value has none, which
    // matches the Origin header a browser sends: scheme, host and port, without a path.
    EXPECT_EQ(fromFile->AllowedOrigins, std::vector<std::string>{"https://fleet.example"});
    // Neither source names an address here, so these are the loopback defaults.
    EXPECT_EQ(fromFile->Addresses, (std::vector<std::string>{"127.0.0.1", "::1"}));
    EXPECT_EQ(fromFile->RootCertificates, "Z:\\roots-from-settings");
    const auto given =
        Parse({"--port", "18001", "--store", "given.json", "--address", "127.0.0.1,192.168.1.5",
               "--allow-origin", "https://a.example/", "--roots", "given-roots"});
    ASSERT_TRUE(given);
    EXPECT_EQ(given->Port, 18001);
    EXPECT_EQ(given->Store, "given.json");
    // One argument with a comma becomes two entries, and they replace the defaults instead of
    // joining them.
    EXPECT_EQ(given->Addresses, (std::vector<std::string>{"127.0.0.1", "192.168.1.5"}));
    EXPECT_EQ(given->AllowedOrigins, std::vector<std::string>{"https://a.example"});
    EXPECT_EQ(given->RootCertificates, "given-roots");
    const auto flags = Parse({"--headless", "--set-password", "User"});
    ASSERT_TRUE(flags);
    EXPECT_TRUE(flags->Headless);
    EXPECT_EQ(flags->SetPasswordUser, "User");
}

TEST_F(ProgramOptionsWin, MistakesAreToldAndStopTheStart) {
    const struct {
        std::vector<std::string> arguments;
        const char* told;
    } cases[] = {
        {{"--port", "99999"}, "the port takes a number from 1 to 65535"},
        {{"--port", "eighty"}, "the port takes a number from 1 to 65535"},
        {{"--bogus"}, "--bogus"},
    };
    // A refused command line gives no options, and its message must contain the expected words,
    // not equal them.
    for (const auto& c : cases) {
        std::string errors;
        EXPECT_FALSE(Parse(c.arguments, &errors)) << c.told;
        EXPECT_NE(errors.find(c.told), std::string::npos) << errors;
    }
    // Calls the parser directly, because Parse would add a second --settings naming a file that
    // exists.
    std::ostringstream told;
    EXPECT_FALSE(ParseProgramOptions({"--settings", "Z:\\no\\such\\file.conf"}, told))
        << "a settings file named and missing";
    EXPECT_NE(told.str().find("cannot read the settings file"), std::string::npos) << told.str();
}

} // namespace
} // namespace tal::host
