/*
 * Sends the fewest card commands a driver card download needs and measures nothing itself. Small
 * helpers build one APDU each, and the file helpers chain them so that a file is current before it
 * is hashed, read and signed. Nearly all answers are dropped; the application identification is
 * kept because its record counts give the lengths of later files. The second-generation sequence
 * runs the first-generation one, then changes application. Both take their chunk sizes from one
 * shared variable, which the overload taking a reader name may raise before it connects.
 */
#include "ReferenceDownload.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tal::bench {

namespace {

using TBytes = std::vector<std::uint8_t>;

// The read sizes: short reads as the standard's examples take them, or, on a card that takes
// extended APDUs, as much as one answer holds.
struct TPieces {
    int First = 253;
    int Second = 256;
};
TPieces Pieces;

// A READ BINARY's Le: one byte up to 256, else the extended form.
void AppendLe(TBytes& command, int count) {
    if (count <= 256) {
        // A count of 256 wraps to 00, which a short Le reads as 256.
        command.push_back(static_cast<std::uint8_t>(count & 0xFF));
    } else {
        // With no data field before it, an extended Le takes a leading 00 and two length bytes:
        // 2048 goes out as 00 08 00.
        command.insert(command.end(), {0x00, static_cast<std::uint8_t>(count >> 8),
                                       static_cast<std::uint8_t>(count & 0xFF)});
    }
}

void Select(testing::TMinimalCardClient& client, std::uint16_t fileId) {
    client.Transmit({0x00, 0xA4, 0x02, 0x0C, 0x02, static_cast<std::uint8_t>(fileId >> 8),
                     static_cast<std::uint8_t>(fileId & 0xFF)});
}

// Here `length` is the offset where reading ends, not a byte count, so a caller that already holds
// the start passes it as `first`. The default chunk size is evaluated at each call and so follows
// a changed Pieces. Reading 280 bytes by 253 sends two commands, for 253 and 27 bytes; when
// `first` reaches `length`, none is sent.
TBytes Read(testing::TMinimalCardClient& client, int length, int first = 0,
           int chunkSize = Pieces.First) {
    TBytes content;
    for (int offset = first; offset < length; offset += chunkSize) {
        const int chunk = std::min(chunkSize, length - offset);
        // The offset travels in P1 and P2, high byte first: 2530 goes as 09 E2. It must stay below
        // 8000 hex, since the top bit of P1 announces a short EF identifier instead.
        TBytes command = {0x00, 0xB0, static_cast<std::uint8_t>(offset >> 8),
                          static_cast<std::uint8_t>(offset & 0xFF)};
        AppendLe(command, chunk);
        const TBytes answer = client.Transmit(command);
        // The last two bytes are the status word and not file content, so each answer must hold at
        // least those two.
        content.insert(content.end(), answer.begin(), answer.end() - 2);
    }
    return content;
}

// Hashes the file that is current on the card. It names no file, so one must be selected first.
void Hash(testing::TMinimalCardClient& client) {
    client.Transmit({0x80, 0x2A, 0x90, 0x00});
}

// Signs the hash the card holds from the preceding Hash; the closing 80 asks for 128 bytes of
// signature.
void Sign(testing::TMinimalCardClient& client) {
    client.Transmit({0x00, 0x2A, 0x9E, 0x9A, 0x80});
}

void SignedFile(testing::TMinimalCardClient& client, std::uint16_t fileId, int length) {
    Select(client, fileId);
    Hash(client);
    Read(client, length);
    Sign(client);
}

// READ BINARY by short EF identifier from offset 0: the answer's data.
TBytes ReadShort(testing::TMinimalCardClient& client, std::uint8_t shortId, int count) {
    // The top bit of P1 marks the low bits as a short identifier, which leaves P2 alone for the
    // offset: identifier 22 goes as 96 00.
    TBytes command = {0x00, 0xB0, static_cast<std::uint8_t>(0x80 | shortId), 0x00};
    AppendLe(command, count);
    const TBytes answer = client.Transmit(command);
    return TBytes(answer.begin(), answer.end() - 2);
}

// A signed EF of the second application (no driver card's EF passes offset 7FFF).
TBytes SignedG2File(testing::TMinimalCardClient& client, std::uint8_t shortId, int length) {
    const int first = std::min(length, Pieces.Second);
    // This read also makes the file current, which saves a SELECT. It has to come before the hash
    // and the plain reads below, as neither names a file.
    TBytes content = ReadShort(client, shortId, first);
    Hash(client);
    // Continues where the first answer ended. A file of 3168 bytes read by 256 takes one
    // short-identifier read and twelve more, the last of 96 bytes; one that fitted the first
    // answer sends nothing here.
    const TBytes rest = Read(client, length, first, Pieces.Second);
    content.insert(content.end(), rest.begin(), rest.end());
    client.Transmit({0x00, 0x2A, 0x9E, 0x9A, 0x40}); // a 256-bit curve's signature
    return content;
}

// Two bytes, high byte first: 00 C8 gives 200. Data that ends too early throws std::out_of_range.
int Number(const TBytes& data, std::size_t offset) {
    return data.at(offset) << 8 | data.at(offset + 1);
}

} // namespace

void ReferenceDriverDownload(testing::TMinimalCardClient& client) {
    Select(client, 0x0002);
    Read(client, 25);
    Select(client, 0x0005);
    Read(client, 8);
    // File identifiers are looked up in the current application, so this must precede the
    // selections below.
    client.Transmit({0x00, 0xA4, 0x04, 0x0C, 0x06, 0xFF, 0x54, 0x41, 0x43, 0x48, 0x4F});
    Select(client, 0x0501);
    Hash(client);
    const TBytes application = Read(client, 10);
    Sign(client);
    SignedFile(client, 0x0520, 143);
    for (const std::uint16_t certificate : {std::uint16_t{0xC108}, std::uint16_t{0xC100}}) {
        Select(client, certificate);
        Read(client, 194);
    }
    const int events = application.at(3);
    const int faults = application.at(4);
    const int activity = application.at(5) << 8 | application.at(6);
    const int vehicles = application.at(7) << 8 | application.at(8);
    const int places = application.at(9);
    SignedFile(client, 0x050E, 4);
    SignedFile(client, 0x0521, 53);
    // Lengths are record size times record count: 12 events give 1728 bytes, read in seven
    // commands at 253. A count of 0 sends no read, but the file is still selected, hashed and
    // signed.
    SignedFile(client, 0x0502, 144 * events);
    SignedFile(client, 0x0503, 48 * faults);
    SignedFile(client, 0x0504, activity + 4);
    SignedFile(client, 0x0505, 31 * vehicles + 2);
    SignedFile(client, 0x0506, 10 * places + 1);
    SignedFile(client, 0x0507, 19);
    SignedFile(client, 0x0508, 46);
    SignedFile(client, 0x0522, 280);
}

void ReferenceSecondGenerationDriverDownload(testing::TMinimalCardClient& client) {
    ReferenceDriverDownload(client);
    // Leaves the first application; the short identifiers below belong to the one selected here.
    client.Transmit({0x00, 0xA4, 0x04, 0x0C, 0x06, 0xFF, 0x53, 0x4D, 0x52, 0x44, 0x54});
    for (const int certificate : {3, 4, 5}) {
        const TBytes head = ReadShort(client, static_cast<std::uint8_t>(certificate), 204);
        if (head.size() < 5) {
            continue; // no link certificate
        }
        // The total length comes from the certificate's own header: two tag bytes, then 82 and two
        // length bytes, or one marker and one length byte. 82 01 02 gives 5 + 258 = 263, so 59
        // bytes remain after the first 204; a length byte of C8 gives 204 and nothing remains.
        const int length = head[2] == 0x82 ? 5 + (head[3] << 8 | head[4]) : 4 + head[3];
        Read(client, length, 204, Pieces.Second);
    }
    const TBytes application = SignedG2File(client, 1, 17);
    const bool version2 = application.at(2) == 0x01;
    int borderCrossings = 0;
    int loadUnload = 0;
    int loadTypes = 0;
    if (version2) {
        const TBytes application2 = SignedG2File(client, 22, 10);
        borderCrossings = Number(application2, 2);
        loadUnload = Number(application2, 4);
        loadTypes = Number(application2, 6);
    }
    const int events = application.at(3);
    const int faults = application.at(4);
    const int activity = Number(application, 5);
    const int vehicles = Number(application, 7);
    // Places takes two bytes here against one in the first application, so the later offsets
    // differ too.
    const int places = Number(application, 9);
    const int gnss = Number(application, 11);
    const int conditions = Number(application, 13);
    const int units = Number(application, 15);
    SignedG2File(client, 6, 143);
    SignedG2File(client, 7, 4);
    SignedG2File(client, 10, 53);
    SignedG2File(client, 12, 264 * events);
    SignedG2File(client, 13, 48 * faults);
    SignedG2File(client, 14, 4 + activity);
    SignedG2File(client, 15, 2 + 48 * vehicles);
    SignedG2File(client, 16, 2 + 21 * places);
    SignedG2File(client, 17, 19);
    SignedG2File(client, 18, 46);
    SignedG2File(client, 19, 2 + 5 * conditions);
    SignedG2File(client, 20, 2 + 10 * units);
    SignedG2File(client, 21, 2 + 18 * gnss);
    if (version2) {
        // Files 23 and 24 have no counts of their own: they reuse those that sized files 16 and
        // 21.
        SignedG2File(client, 23, 2 + 5 * places);
        SignedG2File(client, 24, 2 + 5 * gnss);
        SignedG2File(client, 25, 2 + 17 * borderCrossings);
        SignedG2File(client, 26, 2 + 20 * loadUnload);
        SignedG2File(client, 27, 2 + 5 * loadTypes);
    }
}

void ReferenceDriverDownload(const std::string& readerName, bool secondGeneration,
                             int largestRead) {
    if (largestRead > 256) {
        // Sets both sizes, so the first application is read in large pieces too. The value stays
        // for later calls in the process.
        Pieces = {largestRead, largestRead};
    }
    for (int attempt = 1;; ++attempt) {
        try {
            // Created inside the try, so a failed attempt's client is destroyed before the next
            // one connects. The 2 leaves room for the status word: 2048 becomes 2050.
            testing::TMinimalCardClient client(readerName,
                                               static_cast<std::size_t>(std::max(largestRead, 0)) + 2);
            if (secondGeneration) {
                ReferenceSecondGenerationDriverDownload(client);
            } else {
                ReferenceDriverDownload(client);
            }
            return;
        } catch (const testing::EPcscCallFailed& error) {
            // Only a first reset is retried; a second one, or another error code, goes to the
            // caller.
            if (error.Code != SCARD_W_RESET_CARD || attempt == 2) {
                throw;
            }
        }
    }
}

} // namespace tal::bench
