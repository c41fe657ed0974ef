/*
 * Replaces a file's content twice in a scratch folder, once successfully and once with a callback
 * that throws, and checks after each attempt both the content and that no ".part" file remains
 * beside it.
 */
#include "core/DurableFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace tal::core {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(DurableFile, ReplacesWholeOrLeavesTheOldFileAndNoTemporary) {
    // The process id keeps test processes running at the same time out of each other's folder.
    const fs::path folder = fs::path(::testing::TempDir()) / ("durable-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string path = (folder / "image.DDD").string();
    // The unnamed stream closes at the end of this statement, so "old" is written out before the
    // replacement starts.
    std::ofstream(path) << "old";

    ReplaceFileDurably(path, "new bytes", 0600, "the image");
    EXPECT_EQ(ReadAll(path), "new bytes");
    EXPECT_FALSE(fs::exists(path + ".part"));

    // A step before the rename that fails: the old file stays, the temporary goes.
    EXPECT_THROW(ReplaceFileDurably(path, "lost", 0600, "the image",
                                    [] { throw std::runtime_error("refused"); }),
                 std::runtime_error);
    EXPECT_EQ(ReadAll(path), "new bytes");
    EXPECT_FALSE(fs::exists(path + ".part"));
    fs::remove_all(folder);
}

} // namespace
} // namespace tal::core
