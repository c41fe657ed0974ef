// The file name of a card's image: one convention (the JS client's), a pattern for other
// customs, names cleaned to letters and digits, and no second download replacing the first.
#include "report/ImageFileName.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace tal::report {
namespace {

using namespace std::chrono;

// The expected names hold local time, so the zone is set to UTC before each test; 09:05 then reads
// 0905 on a machine in any zone.
struct ImageFileNames : ::testing::Test {
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    const system_clock::time_point When = sys_days(year(2026) / 12 / 18) + hours(9) + minutes(5);
};

TEST_F(ImageFileNames, FollowTheConventionOrThePatternGiven) {
    TCardReport dubois;
    dubois.Surname = "DUBOIS";
    dubois.CardNumber = "F1000000123456 1";
    TCardReport odd;
    // Blanks at the ends vanish, and each run of other characters becomes one _: the hyphen gives
    // one, and so do the two UTF-8 bytes of Ü. In the card number below, "/../" leads the text and
    // leaves nothing.
    odd.Surname = "  DE LA FONTAINE-MÜLLER ";
    odd.CardNumber = "/../etc";
    TCardReport unnamed;
    unnamed.CardNumber = "D200000001";
    const TCardReport blank;
    const struct {
        const char* Name;
        std::string_view Pattern;
        // A pointer, because null stands for an image that names no card, which is a different
        // input from a card with empty fields.
        const TCardReport* Card;
        const char* Expected;
    } cases[] = {
        {"the convention", DefaultImageNamePattern, &dubois,
         "C_20261218_0905_DUBOIS_F1000000123456_1.DDD"},
        {"letters and digits only, nothing of a path", DefaultImageNamePattern, &odd,
         "C_20261218_0905_DE_LA_FONTAINE_M_LLER_etc.DDD"},
        {"no surname leaves no doubled _", DefaultImageNamePattern, &unnamed,
         "C_20261218_0905_D200000001.DDD"},
        {"an image that names no card", DefaultImageNamePattern, nullptr, "C_20261218_0905.DDD"},
        {"another custom", "{card}_{date}{time}.ddd", &dubois,
         "F1000000123456_1_202612180905.ddd"},
        {"no card number leaves no _ at the start", "{card}_{date}.DDD", &blank,
         "20261218.DDD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // An empty answer means the pattern is accepted, so each case is also a pattern that the
        // check must let through.
        EXPECT_EQ(ImageNamePatternProblem(c.Pattern), "");
        EXPECT_EQ(ImageFileName(c.Pattern, c.Card, When), c.Expected);
    }
}

TEST_F(ImageFileNames, PatternsThatCannotNameADownloadAreRefused) {
    // In turn: ways out of the folder, a drive letter, an unknown placeholder, an unclosed brace,
    // and two patterns whose names would not change from one download of a card to the next.
    for (const char* pattern : {"../{card}.DDD", "sub/{date}.DDD", "C:{card}.DDD",
                                "{card}_{holder}.DDD", "{card.DDD", "{surname}.DDD", "fixed.DDD"}) {
        SCOPED_TRACE(pattern);
        EXPECT_NE(ImageNamePatternProblem(pattern), "");
    }
}

TEST_F(ImageFileNames, ASecondDownloadInTheSameMinuteGetsItsOwnFile) {
    // The process id keeps test runs going on at the same time out of each other's folder.
    const std::filesystem::path folder =
        std::filesystem::path(::testing::TempDir()) / ("image-names-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string name = "C_20261218_0905_DUBOIS_F1.DDD";
    EXPECT_EQ(FreeFileName(folder, name), folder / name);
    // The temporary stream closes at the end of the statement, so the file exists before the next
    // call looks for it. The number then goes before the extension and counts up from 1.
    std::ofstream(folder / name) << "first";
    EXPECT_EQ(FreeFileName(folder, name), folder / "C_20261218_0905_DUBOIS_F1 (1).DDD");
    std::ofstream(folder / "C_20261218_0905_DUBOIS_F1 (1).DDD") << "second";
    EXPECT_EQ(FreeFileName(folder, name), folder / "C_20261218_0905_DUBOIS_F1 (2).DDD");
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace tal::report
