/*
 * Checks the path from the kernel's mount table to the decision that a removable volume has come,
 * gone or stayed unmounted. Text is parsed into TMountEntry records, two tables are compared to
 * find changes, and an entry is judged by its file system type, mount point and device. Devices
 * that were seen but not mounted are tracked separately against deadlines. The inputs are literal
 * tables, a made-up sysfs tree and invented times, apart from one read of the process's own mount
 * table.
 */
#include "host/MountTable.h"
#include "host/DeviceWatch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace tal::host {
namespace {

namespace fs = std::filesystem;

TEST(MountTable, ParsesTheKernelsLinesWithTheirEscapesAndOptionalFields) {
    const std::string text =
        "22 1 0:21 / /proc rw,nosuid shared:12 - proc proc rw\n"
        "45 27 8:17 / /media/user/MY\\040KEY rw,nosuid shared:90 master:1 - vfat /dev/sdb1 rw\n"
        "46 27 0:40 / /tmp/media/k1 ro,nosuid - fuse.fusefat fusefat ro,user_id=0\n"
        "broken line\n"
        "47 27 x:y / /nowhere rw - ext4 /dev/sda1 rw\n";
    const std::vector<TMountEntry> entries = ParseMountInfo(text);
    // Two of the five lines are dropped without stopping the parse: the one with too few fields
    // and the one whose device numbers are not digits. The valid lines carry one, two and no
    // optional fields before the lone dash, so the type and source must be found from the dash and
    // not by a fixed position. The octal escape \040 becomes a space in the mount point.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].MountId, 45);
    EXPECT_EQ(entries[1].Major, 8u);
    EXPECT_EQ(entries[1].Minor, 17u);
    EXPECT_EQ(entries[1].MountPoint, "/media/user/MY KEY");
    EXPECT_EQ(entries[1].FileSystemType, "vfat");
    EXPECT_EQ(entries[1].Source, "/dev/sdb1");
    EXPECT_EQ(entries[2].FileSystemType, "fuse.fusefat");
    EXPECT_FALSE(ReadMountTable().empty()) << "this process's own table";
}

TEST(MountTable, DiffTellsWhatAppearedAndWhatWent) {
    const std::vector<TMountEntry> before = {{1, 0, 1, "/a", "ext4", "/dev/sda1"},
                                             {2, 8, 17, "/media/k", "vfat", "/dev/sdb1"}};
    // The same mount point mounted again is another mount: it went and came.
    const std::vector<TMountEntry> after = {{1, 0, 1, "/a", "ext4", "/dev/sda1"},
                                            {3, 8, 17, "/media/k", "vfat", "/dev/sdb1"},
                                            {4, 8, 33, "/media/l", "vfat", "/dev/sdc1"}};
    // Entries are matched by mount id. Ids 2 and 3 agree in every other field, yet 2 is reported
    // gone and 3 appeared, while id 1 is in both tables and is reported in neither list.
    const TMountChanges changes = DiffMountTables(before, after);
    ASSERT_EQ(changes.Appeared.size(), 2u);
    EXPECT_EQ(changes.Appeared[0].MountId, 3);
    EXPECT_EQ(changes.Appeared[1].MountPoint, "/media/l");
    ASSERT_EQ(changes.Gone.size(), 1u);
    EXPECT_EQ(changes.Gone[0].MountId, 2);
}

// A small device tree like the kernel's: sdb on the USB bus, sda a fixed disk, mmcblk0 a
// removable memory card on a non-USB reader.
struct RemovableVolumes : ::testing::Test {
    fs::path Sysfs = fs::path(::testing::TempDir()) / ("sysfs-" + std::to_string(::getpid()));
    TRemovableRules Rules;

    // Takes the path of a partition, but writes the removable flag in its parent, the whole disk,
    // which is where sysfs keeps it. The link under dev/block leads from the major:minor numbers
    // of a mount entry to that partition.
    void Disk(const std::string& numbers, const fs::path& device, const char* removable) {
        fs::create_directories(Sysfs / device);
        std::ofstream(Sysfs / device.parent_path() / "removable") << removable << "\n";
        fs::create_directories(Sysfs / "dev" / "block");
        fs::create_symlink(Sysfs / device, Sysfs / "dev" / "block" / numbers);
    }
    void SetUp() override {
        fs::remove_all(Sysfs);
        Rules.SysfsRoot = Sysfs.string();
        // The flag is 0 although this is a USB key, so the usb1 part of the path has to identify
        // it. The memory card below is the reverse case: no USB in its path, but a flag of 1.
        Disk("8:17", "devices/pci0000:00/0000:00:14.0/usb1/1-1/host6/block/sdb/sdb1", "0");
        Disk("8:1", "devices/pci0000:00/0000:00:17.0/ata1/host0/block/sda/sda1", "0");
        Disk("179:1", "devices/platform/mmc0/block/mmcblk0/mmcblk0p1", "1");
    }
    void TearDown() override { fs::remove_all(Sysfs); }
};

TEST_F(RemovableVolumes, KeysAndCardsCountFixedDisksSharesAndPseudoFilesystemsDoNot) {
    struct TCase {
        TMountEntry Entry;
        bool Removable;
    };
    // The order of the rules shows in pairs that differ in one respect. Device 8:1 is refused at /
    // and accepted at /media/data, so a media root outweighs a fixed disk; a network type is
    // refused even inside /media, so it outweighs the media root. Entries with major 0 have no
    // link in the tree and are decided by type and place. A root matches whole path components,
    // hence the refusal of /mediafiles.
    const TCase cases[] = {
        {{1, 8, 17, "/mnt/key", "vfat", "/dev/sdb1"}, true},         // on the USB bus
        {{1, 179, 1, "/mnt/card", "exfat", "/dev/mmcblk0p1"}, true}, // removable disk
        {{1, 8, 1, "/", "ext4", "/dev/sda1"}, false},                // fixed disk
        {{1, 8, 1, "/media/data", "ext4", "/dev/sda1"}, true},       // inside a media root
        {{1, 0, 40, "/run/media/u/KEY", "fuse.fusefat", "fusefat"}, true},
        {{1, 0, 41, "/home/u/key", "fuse.fusefat", "fusefat"}, false}, // FUSE elsewhere
        {{1, 0, 42, "/media/share", "cifs", "//server/share"}, false}, // network
        {{1, 0, 43, "/media/u/box", "fuse.sshfs", "u@host:"}, false},  // network over FUSE
        {{1, 0, 22, "/proc", "proc", "proc"}, false},
        {{1, 0, 44, "/tmp", "tmpfs", "tmpfs"}, false},         // memory, outside
        {{1, 0, 45, "/media/test", "tmpfs", "tmpfs"}, true},   // memory, inside
        {{1, 0, 46, "/mediafiles", "tmpfs", "tmpfs"}, false},  // not inside /media
        {{1, 8, 99, "/mnt/gone", "vfat", "/dev/sdz1"}, false}, // no such device
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(IsRemovableVolume(c.Entry, Rules), c.Removable) << c.Entry.MountPoint;
    }
}

TEST(UnmountedVolumes, ADeviceNotMountedInItsGraceIsToldOnceAndAMountedOneNever) {
    using TClock = TUnmountedVolumes::TClock;
    // Times are passed in as arguments, so the test never waits and any starting point will do.
    const TClock::time_point start{};
    TUnmountedVolumes pending;
    pending.Seen("/dev/sdb1", start + std::chrono::seconds(5));
    pending.Seen("/dev/sdc1", start + std::chrono::seconds(5));
    // Seeing the device again does not extend its grace: the deadline stays at 5 seconds, which is
    // why it is already overdue at 6 and not only after 9.
    pending.Seen("/dev/sdb1", start + std::chrono::seconds(9)); // the same device again
    TClock::time_point next;
    ASSERT_TRUE(pending.NextDeadline(next));
    EXPECT_EQ(next, start + std::chrono::seconds(5));
    const std::vector<TMountEntry> table = {{7, 8, 33, "/media/k", "vfat", "/dev/sdc1"}};
    EXPECT_TRUE(pending.Overdue(start + std::chrono::seconds(1), {}).empty());
    // At 6 seconds both deadlines have passed. The table lists /dev/sdc1 as a source, so that
    // device is dropped silently and /dev/sdb1 alone is reported.
    EXPECT_EQ(pending.Overdue(start + std::chrono::seconds(6), table),
              (std::vector<std::string>{"/dev/sdb1"}));
    // The empty table also shows that /dev/sdc1 was forgotten once found mounted: it is not
    // reported later, though it is no longer listed. With nothing left to track, NextDeadline
    // returns false.
    EXPECT_TRUE(pending.Overdue(start + std::chrono::seconds(60), {}).empty()) << "told once";
    EXPECT_FALSE(pending.NextDeadline(next));
}

} // namespace
} // namespace tal::host
