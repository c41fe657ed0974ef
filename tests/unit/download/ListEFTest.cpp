/*
 * Checks the list of card files from its text form to the image written from it. A string of
 * decimal numbers becomes entries, the entries are filled as a download would fill them, and the
 * image must then hold records in list order for what was read. Entries are found by identifier
 * and application together, so the same identifier can stand once in each. The tests fill the
 * entries by hand and need no card.
 */
#include "download/ListEF.h"
#include "download/ServiceFileList.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace tal::download {
namespace {

// Reduces a list to identifier and signed flag, in list order, so that a wrong order or an extra
// entry fails the comparison as well as a wrong value.
std::vector<std::pair<std::uint16_t, bool>> Entries(TListEF& list) {
    std::vector<std::pair<std::uint16_t, bool>> entries;
    for (int i = 0; i < list.Count(); ++i) {
        entries.emplace_back(list.Item(i).FFileId, list.Item(i).FSigned);
    }
    return entries;
}

TEST(FileList, ItemsBecomeEntriesSignedWhenPositive) {
    struct Case {
        const char* list;
        std::vector<std::pair<std::uint16_t, bool>> expected;
    };
    // The sign tells whether the file is signed and the low 16 bits of the magnitude are its
    // identifier. 1281 gives 0501 signed and -49408 gives C100 unsigned. 70000 is 0x11170 and
    // keeps 1170, and -70000 gives the same 1170 because the sign is taken off first. Leading
    // spaces and a plus are accepted. Trailing or inner spaces, hexadecimal and numbers beyond 32
    // bits drop the item without ending the list, and -2147483648, still in range, leaves 0000.
    const Case cases[] = {
        {"", {}},
        {";;;", {}},
        {"1281;;abc;-5", {{0x0501, true}, {0x0005, false}}},
        {"0", {{0x0000, false}}},
        {"70000", {{0x1170, true}}},
        {"-70000", {{0x1170, false}}},
        {"  +1281; -49408", {{0x0501, true}, {0xC100, false}}},
        {"12 ;1 2;0x10;9999999999;-2147483648", {{0x0000, false}}},
        {"2147483647", {{0xFFFF, true}}},
    };
    for (const Case& c : cases) {
        TListEF list;
        list.AddFileList(c.list);
        EXPECT_EQ(Entries(list), c.expected) << '"' << c.list << '"';
    }
}

// The whole card's list in the order of real downloads; the original one is that list less
// Card_Download, Calibration, Current_Usage and the second application's Link_Certificate.
TEST(FileList, TheServiceListsNameTheirFilesInOrder) {
    using TEntries = std::vector<std::pair<std::uint16_t, bool>>;
    TListEF whole;
    whole.AddFileList(WholeCardFileList);
    const TEntries wholeEntries = {
        {0x0002, false}, {0x0005, false}, {0x0501, true}, {0xC100, false}, {0xC108, false},
        {0x0520, true},  {0x050E, true},  {0x0509, true}, {0x0521, true},  {0x050A, true},
        {0x0502, true},  {0x0503, true},  {0x0504, true}, {0x0505, true},  {0x0506, true},
        {0x0507, true},  {0x0508, true},  {0x0522, true}, {0xC109, false}};
    EXPECT_EQ(Entries(whole), wholeEntries);
    TListEF original;
    original.AddFileList(OriginalFileList);
    TEntries originalEntries = wholeEntries;
    std::erase_if(originalEntries, [](const auto& entry) {
        return entry.first == 0x050E || entry.first == 0x0509 || entry.first == 0x050A ||
               entry.first == 0x0507 || entry.first == 0xC109;
    });
    EXPECT_EQ(Entries(original), originalEntries);
    EXPECT_EQ(FileSelectionByName("whole"), TFileSelection::fsWholeCard);
    EXPECT_EQ(FileSelectionByName("original"), TFileSelection::fsOriginal);
    // Names are matched exactly, capitals included, and an unknown one gives no selection, not a
    // default.
    EXPECT_EQ(FileSelectionByName("Original"), std::nullopt);
    EXPECT_STREQ(FileListOf(TFileSelection::fsOriginal), OriginalFileList);
}

TEST(DownloadImage, RecordsFollowTheListAndWhatWasRead) {
    TListEF list;
    list.Add(0x0002, false);
    list.Add(0x0501, true);
    list.Add(0x0503, true);
    list.Add(0x0504, true);
    list.Add(0x0501, true); // a duplicate: never found, never written
    // The references are taken once the last entry is added, so that no later Add can move what
    // they refer to.
    TEFFile& icc = list.Item(0);
    icc.FLength = 3;
    icc.FData = {1, 2, 3};
    icc.FDataRead = true;
    TEFFile& identification = list.Item(1);
    identification.FLength = 2;
    identification.FData = {0xAA, 0xBB};
    identification.FDataRead = true;
    identification.FSignature.assign(128, 0x5A);
    identification.FSignatureRead = true;
    TEFFile& faults = list.Item(2); // read, but the signature failed
    faults.FLength = 1;
    faults.FData = {0x31};
    faults.FDataRead = true;
    TEFFile& activity = list.Item(3); // read failed: nothing, even with a stored signature
    activity.FSignature.assign(128, 0x11);
    activity.FSignatureRead = true;
    // With the identifier twice in the list, the first entry is the one found.
    EXPECT_EQ(list.FindFile(0x0501), &identification);

    std::vector<std::uint8_t> image = {0xEE}; // written at the stream's position
    list.WriteImage(image);
    // A record is the identifier in two bytes, a tag (00 data, 01 signature), the length in two
    // bytes with the high byte first, then the value. 0503 gets its data record without a
    // signature and 0504 gets nothing. The EE in front must survive, because the image is appended
    // to.
    std::vector<std::uint8_t> expected = {0xEE, 0x00, 0x02, 0x00, 0x00, 0x03, 1,
                                          2,    3,    0x05, 0x01, 0x00, 0x00, 0x02,
                                          0xAA, 0xBB, 0x05, 0x01, 0x01, 0x00, 0x80};
    expected.insert(expected.end(), 128, 0x5A);
    expected.insert(expected.end(), {0x05, 0x03, 0x00, 0x00, 0x01, 0x31});
    EXPECT_EQ(image, expected);
    // The four records take 8, 7, 133 and 6 bytes, 154 in all, the 133 being a signature of 128
    // bytes with its header of 5. The leading EE is taken off first.
    EXPECT_EQ(image.size() - 1, (5 + 3) + (5 + 2) + 133 + (5 + 1u));
}

// The same identifier in both applications: two entries, each found by its application, and
// the second's records tagged 02 (data) and 03 (signature, of any length).
TEST(ListEF, EntriesOfTheSecondApplicationAreTaggedAsSuch) {
    TListEF list;
    list.Add(0x0501, true);
    list.Add(0x0501, true, caTachographG2);
    // Without the second argument the search is in the first application, which the next check
    // relies on to get the other entry.
    TEFFile& second = *list.FindFile(0x0501, caTachographG2);
    EXPECT_NE(&second, list.FindFile(0x0501));
    second.FLength = 2;
    second.FData = {0x01, 0x01};
    second.FDataRead = true;
    second.FSignature.assign(64, 0x7E);
    second.FSignatureRead = true;

    std::vector<std::uint8_t> image;
    list.WriteImage(image);
    // Only the second entry was filled, so the first application's 0501 leaves no record. The
    // signature length 0040 is the 64 bytes assigned above, where the first application's test had
    // 0080.
    std::vector<std::uint8_t> expected = {0x05, 0x01, 0x02, 0x00, 0x02, 0x01,
                                          0x01, 0x05, 0x01, 0x03, 0x00, 0x40};
    expected.insert(expected.end(), 64, 0x7E);
    EXPECT_EQ(image, expected);
}

} // namespace
} // namespace tal::download
