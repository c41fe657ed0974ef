// The first application's download, in-process on the emulator's card object: the image of the
// service's file list with the card's bytes and signatures, identification reported once, and a
// first-generation view of a second-generation card alike.
#include "download/TachographG1Download.h"
#include "CardContent.h"
#include "CardImage.h"
#include "TachoCard.h"
#include "download/ServiceFileList.h"
#include "support/EmulatorChannel.h"

#include "support/SharedCardSigner.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

namespace tal::download {
namespace {

using tachosim::TCardKind;
using tachosim::TImageRecord;
using tachosim::TRecordKind;
using TBytes = std::vector<std::uint8_t>;

// A host that hands the service's list over at identification, as the card service does.
class TServiceHost : public IIdentificationHost {
public:
    // The host keeps a reference to the list that the download also works on, so the list must
    // outlive both.
    explicit TServiceHost(TListEF& files) : FFiles(files) {}
    // Messages and details go into one list, in the order they arrive, so a test can compare
    // everything that was said.
    void Log(const std::string& message) override { Lines.push_back(message); }
    void Detail(const std::string& message) override { Lines.push_back(message); }
    void BytesRead(int count) override { Bytes += count; }
    bool Terminated() const override { return false; }
    std::string FileListForNow() override { return WholeCardFileList; }
    void SetExpectedBytes(std::int32_t bytes) override { Expected = bytes; }
    void Identified(const std::string& cardNumber, const std::string& holderName) override {
        CardNumber = cardNumber;
        HolderName = holderName;
        ++Identifications;
        // Entries are added in the middle of Identify, and ReadFiles depends on them. The list
        // names 0002 and 0005 again, which the test has already added. The later ones are
        // duplicates that are never found, so the image holds each file once.
        FFiles.AddFileList(WholeCardFileList);
    }

    std::vector<std::string> Lines;
    int Bytes = 0;
    std::int32_t Expected = 0;
    std::string CardNumber;
    std::string HolderName;
    int Identifications = 0;

private:
    TListEF& FFiles;
};

TEST(TachographG1Download, ReadsTheWholeCardWithVerifiableSignatures) {
    for (const auto generation :
         {tachosim::TCardGeneration::cgFirst, tachosim::TCardGeneration::cgSecondV2}) {
        for (const TCardKind kind : {TCardKind::ckDriver, TCardKind::ckWorkshop}) {
            SCOPED_TRACE(std::string(kind == TCardKind::ckDriver ? "driver" : "workshop") +
                         (generation == tachosim::TCardGeneration::cgFirst ? ", first generation"
                                                                           : ", second"));
            tachosim::TGeneratorOptions options = tachosim::DefaultGeneratorOptions(kind);
            options.Generation = generation;
            tachosim::TTachoCard card(
                tachosim::GenerateCard(options, tal::testing::SharedCardSigner()),
                tal::testing::SharedCardSigner());
            testing::TEmulatorChannel channel(card);
            TTachoCommands commands(channel);
            TListEF files;
            // The two master files are needed before any list exists, since the list arrives only
            // at identification.
            files.Add(0x0002, false);
            files.Add(0x0005, false);
            std::mutex lock;
            TServiceHost host(files);
            TTachographG1Download download(commands, host, files, lock);
            // The order is fixed: the master files first, then Identify, which has the host fill
            // the list, then ReadFiles, which works through that list. Without the second step
            // there would be nothing but the two master files to read.
            download.ReadMasterFiles();
            ASSERT_TRUE(download.Identify());
            download.ReadFiles();

            EXPECT_EQ(host.Identifications, 1);
            // Byte 0 of the file is not part of the card number, which takes the 16 characters
            // from 1 to 16.
            const TBytes& identification = card.Content().TachoFiles.at(0x0520);
            EXPECT_EQ(host.CardNumber,
                      std::string(identification.begin() + 1, identification.begin() + 17));
            // The expected count is an upper bound, so a progress figure based on it cannot pass
            // its end.
            EXPECT_LE(host.Bytes, host.Expected);
            TBytes image;
            files.WriteImage(image);
            const std::vector<TImageRecord> records = tachosim::ParseCardImage(image);
            // Keeps the loop below from passing on an image that is empty or nearly so.
            ASSERT_GT(records.size(), 10u);
            const std::string pem = tal::testing::SharedCardSigner().PublicKeyPem();
            for (std::size_t i = 0; i < records.size(); ++i) {
                const TImageRecord& record = records[i];
                if (record.Kind == TRecordKind::rkData) {
                    const auto& master = card.Content().MasterFiles;
                    const auto found = master.find(record.FileId);
                    // A file that is not in the master file must be in the first application. If
                    // it is in neither, at() throws and the test fails.
                    EXPECT_EQ(record.Value, found != master.end()
                                                ? found->second
                                                : card.Content().TachoFiles.at(record.FileId))
                        << std::hex << record.FileId;
                } else {
                    // A kind other than these two would belong to the second application, which
                    // this download must not put in the image.
                    ASSERT_EQ(record.Kind, TRecordKind::rkSignature);
                    // A signature record directly follows the record of the data it signs, so the
                    // previous record is what it is verified against. The image starts with 0002,
                    // which is unsigned, so there is always a previous one.
                    EXPECT_TRUE(tachosim::VerifySignature(pem, records[i - 1].Value, record.Value))
                        << std::hex << record.FileId;
                }
            }
            // Every file of the application in the order of real downloads, Card_Download and
            // Current_Usage (and a workshop card's Calibration) among them.
            std::vector<std::pair<std::uint16_t, TRecordKind>> tags;
            std::vector<std::pair<std::uint16_t, TRecordKind>> expected;
            for (const TImageRecord& record : records) {
                tags.emplace_back(record.FileId, record.Kind);
            }
            // The emulator's own image of the card serves as the model. For a second-generation
            // card it also holds the second application's records, whose kinds come after
            // rkSignature and are left out. Comparing identifiers and kinds settles order and
            // completeness, which the loop above does not check.
            for (const TImageRecord& record :
                 tachosim::ImageOfCard(card.Content(), tal::testing::SharedCardSigner())) {
                if (record.Kind <= TRecordKind::rkSignature) {
                    expected.emplace_back(record.FileId, record.Kind);
                }
            }
            EXPECT_EQ(tags, expected);
            // Each command once: no SELECT of the same EF twice.
            std::set<TBytes> selects;
            for (const TBytes& command : channel.Commands()) {
                // A4 with 02 selects an EF under the current DF. Selecting an application by name
                // uses 04 and is not counted. The whole command goes into the set, so inserting it
                // a second time fails.
                if (command[1] == 0xA4 && command[2] == 0x02) {
                    EXPECT_TRUE(selects.insert(command).second);
                }
            }
        }
    }
}

TEST(TachographG1Download, ACardWithoutTheApplicationIsNotIdentified) {
    tachosim::TCardContent content = tachosim::GenerateCard(
        tachosim::DefaultGeneratorOptions(TCardKind::ckDriver), tal::testing::SharedCardSigner());
    // Clearing the flag makes the card refuse the select of the application, while its files
    // remain in the content.
    content.HasTachographDF = false;
    tachosim::TTachoCard card(std::move(content), tal::testing::SharedCardSigner());
    testing::TEmulatorChannel channel(card);
    TTachoCommands commands(channel);
    TListEF files;
    std::mutex lock;
    TServiceHost host(files);
    TTachographG1Download download(commands, host, files, lock);
    // Identify reports the missing application by returning false, not by an exception, and must
    // not call Identified on the way, which would have filled the list.
    EXPECT_FALSE(download.Identify());
    EXPECT_EQ(host.Identifications, 0);
    // The whole list is compared, so the refusal must give this one line and nothing before or
    // after it.
    EXPECT_EQ(host.Lines,
              std::vector<std::string>{
                  "Erreur de lecture carte : impossible de sélectionner le DF Tachograph"});
}

} // namespace
} // namespace tal::download
