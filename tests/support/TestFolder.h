// A folder of the running test's own under the test framework's temporary folder, made empty:
// ctest runs the cases of a file as parallel processes, and several cases write files of the
// same names. The caller removes it when done.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <unistd.h>

namespace tal::testing {

inline std::filesystem::path OwnTestFolder(const std::string& prefix) {
    const std::filesystem::path folder =
        std::filesystem::path(::testing::TempDir()) /
        (prefix + "-" + std::to_string(::getpid()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

} // namespace tal::testing
