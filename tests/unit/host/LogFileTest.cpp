/*
 * Drives TLogFile through a hand-advanced event loop and reads back the files it leaves on disk. A
 * line passed to Log waits in memory until the loop has been advanced by 3000 ms, then reaches the
 * file; what cannot be written stays pending for a later tick. The loop is declared ahead of the
 * log wherever both appear, so the log is destroyed while its loop still exists. The remaining
 * tests cover the text of a time stamp and the default place of the file.
 */
#include "host/LogFile.h"

#include "core/ManualEventLoop.h"
#include "support/OwnerOnlyCheck.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace tal::host {
namespace {

namespace fs = std::filesystem;

// Opened in binary so that the CR LF pairs reach Messages unchanged on every platform. A file that
// is missing gives the same empty string as an empty one, so tests that care about the difference
// also ask fs::exists.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

struct LogFileTest : ::testing::Test {
    fs::path Folder = fs::path(::testing::TempDir()) / ("logfile-" + std::to_string(::getpid()));
    // The folder is removed and not made again: the log has to create the whole path itself, and a
    // test that needs the folder beforehand creates it.
    void SetUp() override { fs::remove_all(Folder); }
    void TearDown() override { fs::remove_all(Folder); }
    std::string Path() const {
        return (Folder / "Korvane" / "CardService" / "Logfile.log").string();
    }
};

// "dd/mm/yyyy hh:mm:ss - text\r\n" lines, without their time stamps.
std::vector<std::string> Messages(const std::string& content) {
    std::vector<std::string> messages;
    std::size_t start = 0;
    while (start < content.size()) {
        const std::size_t end = content.find("\r\n", start);
        EXPECT_NE(end, std::string::npos) << "every line ends with CR LF";
        const std::string line = content.substr(start, end - start);
        // The full stamp takes 19 characters, at offsets 0 to 18, the separator the next three, so
        // the text begins at offset 22.
        EXPECT_EQ(line.substr(19, 3), " - ") << line;
        messages.push_back(line.substr(22));
        start = end + 2;
    }
    return messages;
}

#ifdef _WIN32
// On Windows the log and its folders get a protected access list: the user and the system.
TEST_F(LogFileTest, TheLogAndTheFoldersItMakesAreForTheUserAndTheSystem) {
    {
        core::TManualEventLoop loop;
        TLogFile created(loop, Path());
    }
    for (const fs::path& path : {fs::path(Path()), Folder / "Korvane" / "CardService"}) {
        EXPECT_EQ(testing::OpenToOthers(path), "") << path;
    }
}

TEST(LogTime, TheFileLivesUnderTheProgramData) {
    const std::string name = DefaultLogFileName();
    const std::string tail = "\\Korvane\\CardService\\Logfile.log";
    // Guards the subtraction below: a name shorter than the tail would wrap the unsigned offset.
    // The part before the tail depends on the machine, so it is not compared.
    ASSERT_GT(name.size(), tail.size());
    EXPECT_EQ(name.substr(name.size() - tail.size()), tail) << name;
}
#else
// A umask of 022 on its own leaves new files at 0644 and new folders at 0755, so modes of 0600 and
// 0700 can only come from what the log does itself. The umask belongs to the whole process and is
// put back before the checks.
TEST_F(LogFileTest, TheLogAndTheFoldersItMakesAreOwnerOnly) {
    // The log holds drivers' names and card numbers.
    const mode_t previous = ::umask(022);
    const std::string existing = (Folder / "old.log").string();
    fs::create_directories(Folder);
    std::ofstream(existing) << "01/01/2026 - earlier\r\n";
    fs::permissions(existing, fs::perms(0644));
    {
        core::TManualEventLoop loop;
        TLogFile created(loop, Path());
        TLogFile kept(loop, existing);
    }
    ::umask(previous);
    const auto modeOf = [](const fs::path& path) {
        // The mask keeps the nine read, write and execute bits and drops set-id and sticky bits,
        // which the comparison is not about.
        return static_cast<unsigned>(fs::status(path).permissions()) & 0777u;
    };
    EXPECT_EQ(modeOf(Path()), 0600u);
    EXPECT_EQ(modeOf(Folder / "Korvane" / "CardService"), 0700u);
    EXPECT_EQ(modeOf(Folder / "Korvane"), 0700u);
    EXPECT_EQ(modeOf(existing), 0600u) << "a log left readable by an earlier version is closed";
    EXPECT_EQ(ReadAll(existing), "01/01/2026 - earlier\r\n");
}

#endif

TEST_F(LogFileTest, LinesWaitForTheTickThenGoOutInOneAppendInCallOrder) {
    core::TManualEventLoop loop;
    TLogFile log(loop, Path());
    ASSERT_TRUE(fs::exists(Path())) << "created with its folders";
    // Log is called from a second thread here. Joining it before the next call fixes the order, so
    // the expected list can be exact.
    std::thread other([&] { log.Log("Nombre de lecteur(s) carte connecté(s) : 2"); });
    other.join();
    log.Log("Lecture du fichier $0002");
    log.Log("*** Lecture terminée ***");
    // One millisecond short of the 3000 ms tick; the later step of 1 ms is what triggers the
    // write.
    loop.Advance(2999);
    EXPECT_EQ(ReadAll(Path()), "") << "no write before the tick";
    EXPECT_EQ(log.PendingCount(), 3u);
    loop.Advance(1);
    EXPECT_EQ(Messages(ReadAll(Path())),
              (std::vector<std::string>{"Nombre de lecteur(s) carte connecté(s) : 2",
                                        "Lecture du fichier $0002", "*** Lecture terminée ***"}));
    log.Log("second batch");
    loop.Advance(3000);
    EXPECT_EQ(Messages(ReadAll(Path())).back(), "second batch") << "appended, never truncated";
}

// A name from a download key (or any outside text) cannot forge a line of its own.
TEST_F(LogFileTest, ControlCharactersAreWrittenEscaped) {
    core::TManualEventLoop loop;
    TLogFile log(loop, Path());
    // Each control byte becomes a backslash, an x and two upper-case hex digits, so CR turns into
    // the four characters \x0D. The accented letters are UTF-8 bytes of 0x80 and above and must
    // come through unchanged.
    log.Log("Fichier : A.DDD\r\n01/01/2026 00:00:00 - Téléchargement vérifié\x1b[2J\t");
    loop.Advance(3000);
    EXPECT_EQ(Messages(ReadAll(Path())),
              std::vector<std::string>{"Fichier : A.DDD\\x0D\\x0A01/01/2026 00:00:00 - "
                                       "Téléchargement vérifié\\x1B[2J\\x09"});
}

// A log written for weeks, or flooded, stays within its size: past the cap the file becomes
// "<name>.1" (replacing the older copy) and a new one is begun, owner-only as the first.
TEST_F(LogFileTest, TheFileIsCappedWithOneRotatedCopy) {
    core::TManualEventLoop loop;
    TLogFile log(loop, Path());
    // The first limit is the file size in bytes, the second the number of lines held in memory. A
    // line here is 22 bytes of stamp and separator, 45 of text and 2 of CR LF, 69 in all, so a
    // batch is 345 bytes. Two batches fit (690) and a third does not (1035). Six batches make 2070
    // bytes, more than the file and one copy may hold together, so the older copy has to be
    // replaced along the way.
    log.SetLimits(1000, 1000);
    for (int batch = 0; batch < 6; ++batch) {
        for (int i = 0; i < 5; ++i) {
            log.Log("batch " + std::to_string(batch) + " line " + std::to_string(i) + " " +
                    std::string(30, 'x'));
        }
        loop.Advance(3000);
        EXPECT_LE(fs::file_size(Path()), 1000u);
    }
    const std::string rotated = Path() + ".1";
    ASSERT_TRUE(fs::exists(rotated));
    EXPECT_LE(fs::file_size(rotated), 1000u);
    EXPECT_EQ(Messages(ReadAll(Path())).back(), "batch 5 line 4 " + std::string(30, 'x'));
    EXPECT_EQ(testing::OpenToOthers(Path()), "") << "the new file is the owner's alone too";
    // Which batches the copy holds is left open; it must consist of whole lines, beginning with
    // the start of a message.
    const auto older = Messages(ReadAll(rotated));
    ASSERT_FALSE(older.empty());
    EXPECT_EQ(older.front().rfind("batch ", 0), 0u);
}

// A disk that refuses the lines does not make them pile up in memory: past a bound they are
// dropped, and the log says how many once it can write again.
TEST_F(LogFileTest, LinesThatCannotBeWrittenAreBoundedAndTheLossIsSaid) {
    core::TManualEventLoop loop;
    TLogFile log(loop, Path());
    log.SetLimits(1 << 20, 10);
    // Removing the file makes the next append fail, since the log does not create it again.
    fs::remove(Path());
    for (int i = 0; i < 25; ++i) {
        log.Log("line " + std::to_string(i));
    }
    loop.Advance(3000);
    EXPECT_EQ(log.PendingCount(), 10u);
    std::ofstream(Path()).close();
    loop.Advance(3000);
    const auto messages = Messages(ReadAll(Path()));
    // Of the 25 lines the first 10 fill the bound and the other 15 are dropped, so the earliest
    // survive. The notice of the loss follows them as the eleventh line.
    ASSERT_EQ(messages.size(), 11u);
    EXPECT_EQ(messages.front(), "line 0");
    EXPECT_EQ(messages[9], "line 9");
    EXPECT_EQ(messages.back(), "15 lignes du journal perdues");
}

TEST_F(LogFileTest, LinesThatCannotBeWrittenStayUntilTheFileIsBack) {
    core::TManualEventLoop loop;
    TLogFile log(loop, Path());
    fs::remove(Path());
    log.Log("kept");
    loop.Advance(3000);
    EXPECT_EQ(log.PendingCount(), 1u) << "a deleted file is not created again";
    EXPECT_FALSE(fs::exists(Path()));
    std::ofstream(Path()).close();
    loop.Advance(3000);
    EXPECT_EQ(Messages(ReadAll(Path())), std::vector<std::string>{"kept"});
    EXPECT_EQ(log.PendingCount(), 0u);
}

TEST_F(LogFileTest, AFolderThatCannotBeCreatedIsIgnored) {
    fs::create_directories(Folder);
    // A plain file in the folder's place makes creating the path fail whatever rights the test
    // runs with, which a permission bit would not do for root.
    std::ofstream(Folder / "Korvane").close(); // a file where the folder should be
    core::TManualEventLoop loop;
    TLogFile log(loop, Path());
    log.Log("lost");
    EXPECT_NO_THROW(loop.Advance(3000));
    EXPECT_FALSE(fs::exists(Path()));
}

// The clock is never advanced, so the line cannot owe its writing to the tick: it has to be in the
// file by the time the block has ended and the log is destroyed.
TEST_F(LogFileTest, QuittingWritesWhatIsPending) {
    {
        core::TManualEventLoop loop;
        TLogFile log(loop, Path());
        log.Log("last words");
        loop.RunPending();
    }
    EXPECT_EQ(Messages(ReadAll(Path())), std::vector<std::string>{"last words"});
}

TEST(LogTime, MidnightCarriesTheDateAlone) {
    // The fields of std::tm count years from 1900 and months from 0, so 11 is December. A tm_isdst
    // of -1 lets mktime work out daylight saving for that date, which keeps the result at local
    // midnight in whatever zone the test runs.
    std::tm local{};
    local.tm_year = 2026 - 1900;
    local.tm_mon = 11;
    local.tm_mday = 15;
    local.tm_isdst = -1;
    const auto midnight = std::chrono::system_clock::from_time_t(std::mktime(&local));
    EXPECT_EQ(FormatLogTime(midnight), "15/12/2026");
    EXPECT_EQ(FormatLogTime(midnight + std::chrono::seconds(1)), "15/12/2026 00:00:01");
    EXPECT_EQ(FormatLogTime(midnight + std::chrono::hours(13) + std::chrono::minutes(5)),
              "15/12/2026 13:05:00");
}

#ifndef _WIN32
// An absolute XDG_STATE_HOME is used as the base. Otherwise the base is .local/state under HOME,
// which is set here as well so that the result does not depend on the user running the test.
TEST(LogTime, TheFileLivesUnderTheXdgStateFolder) {
    ::setenv("XDG_STATE_HOME", "/var/tmp/state", 1);
    EXPECT_EQ(DefaultLogFileName(), "/var/tmp/state/Korvane/CardService/Logfile.log");
    ::setenv("XDG_STATE_HOME", "relative", 1);
    ::setenv("HOME", "/home/driver", 1);
    EXPECT_EQ(DefaultLogFileName(), "/home/driver/.local/state/Korvane/CardService/Logfile.log")
        << "a relative XDG_STATE_HOME is ignored, as the XDG rules say";
}
#endif

} // namespace
} // namespace tal::host
