// The one-copy lock: a folder of the user's own when there is no runtime folder, and the lock
// itself.
#include "host/SingleInstance.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tal::host {
namespace {

namespace fs = std::filesystem;

TEST(SingleInstance, WithoutARuntimeFolderTheLockLivesInAFolderOfTheUsersOwn) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Copied into a string because the pointer from getenv may no longer be valid once the
    // environment is changed below.
    const std::string saved = runtime != nullptr ? runtime : "";
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(TSingleInstance::DefaultLockFileName(),
              TSingleInstance::PrivateFolder() + "/taljscard.lock");
    // The user id in the name gives each user a separate folder under /tmp, which all of them
    // share.
    EXPECT_EQ(TSingleInstance::PrivateFolder(), "/tmp/taljscard-" + std::to_string(::getuid()));
    ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
    EXPECT_EQ(TSingleInstance::DefaultLockFileName(), "/run/user/1000/taljscard.lock");
    // An empty copy is restored by removing the variable, any other by setting it again. The
    // environment belongs to the process, so later tests would see a change left behind.
    if (saved.empty()) {
        ::unsetenv("XDG_RUNTIME_DIR");
    } else {
        ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    }
}

TEST(SingleInstance, OnlyAFolderOfTheUsersOwnThatNobodyElseEntersIsTaken) {
    const fs::path scratch =
        fs::path(::testing::TempDir()) / ("single-instance-" + std::to_string(::getpid()));
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    struct Case {
        const char* Name;
        // A plain function pointer, so the cases below can capture nothing and work only on the
        // folder they are given.
        void (*Prepare)(const fs::path& folder);
        bool Taken;
    };
    // The open folders are made in two steps because mkdir's mode is cut down by the umask, while
    // chmod sets exactly the bits asked for. Reading alone is enough for a refusal: 0750 lets the
    // group in without letting it write.
    const Case cases[] = {
        {"missing: made 0700", [](const fs::path&) {}, true},
        {"already there, 0700", [](const fs::path& f) { ::mkdir(f.c_str(), 0700); }, true},
        {"open to others",
         [](const fs::path& f) {
             ::mkdir(f.c_str(), 0700);
             ::chmod(f.c_str(), 0777);
         },
         false},
        {"readable by the group",
         [](const fs::path& f) {
             ::mkdir(f.c_str(), 0700);
             ::chmod(f.c_str(), 0750);
         },
         false},
        {"a link to a folder of the user's own",
         [](const fs::path& f) {
             // The target is the user's own and 0700, so it would be taken if named directly; the
             // link is the only thing left to refuse.
             const fs::path target = f.string() + "-target";
             ::mkdir(target.c_str(), 0700);
             fs::create_directory_symlink(target, f);
         },
         false},
        {"a file", [](const fs::path& f) { std::ofstream(f) << "x"; }, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case has a path of its own, f0, f1 and so on, so what one case prepared cannot
        // decide the next.
        const fs::path folder = scratch / ("f" + std::to_string(index++));
        c.Prepare(folder);
        std::string reason;
        EXPECT_EQ(TSingleInstance::EnsurePrivateFolder(folder.string(), reason), c.Taken) << reason;
        if (c.Taken) {
            struct stat status {};
            // lstat does not follow links, so the mode is that of the entry itself. The missing
            // folder and the one already there must both end as 0700.
            ASSERT_EQ(::lstat(folder.c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 0777, 0700u);
        } else {
            // The user has to be told which folder to put right, so the reason must contain its
            // path.
            EXPECT_NE(reason.find(folder.string()), std::string::npos) << reason;
        }
    }
    fs::remove_all(scratch);
}

TEST(SingleInstance, ASecondLockOnTheSameFileIsRefused) {
    const std::string path =
        ::testing::TempDir() + "single-instance-" + std::to_string(::getpid()) + ".lock";
    std::string reason;
    // The result is kept in a variable because the lock lasts as long as the object does. Both
    // requests come from this one process, so the lock has to hold against its own process as well
    // as against another.
    auto first = TSingleInstance::Acquire(path, reason);
    ASSERT_TRUE(first) << reason;
    EXPECT_FALSE(TSingleInstance::Acquire(path, reason));
    EXPECT_EQ(reason, AlreadyRunningAlert);
    ::unlink(path.c_str());
}

} // namespace
} // namespace tal::host
