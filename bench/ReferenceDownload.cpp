#include "ReferenceDownload.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tal::bench {

namespace {

using TBytes = std::vector<std::uint8_t>;

void Select(testing::TMinimalCardClient& client, std::uint16_t fileId) {
    client.Transmit({0x00, 0xA4, 0x02, 0x0C, 0x02, static_cast<std::uint8_t>(fileId >> 8),
                     static_cast<std::uint8_t>(fileId & 0xFF)});
}

TBytes Read(testing::TMinimalCardClient& client, int length) {
    TBytes content;
    for (int offset = 0; offset < length; offset += 253) {
        const int chunk = std::min(253, length - offset);
        const TBytes answer = client.Transmit({0x00, 0xB0, static_cast<std::uint8_t>(offset >> 8),
                                               static_cast<std::uint8_t>(offset & 0xFF),
                                               static_cast<std::uint8_t>(chunk)});
        content.insert(content.end(), answer.begin(), answer.end() - 2);
    }
    return content;
}

void Hash(testing::TMinimalCardClient& client) {
    client.Transmit({0x80, 0x2A, 0x90, 0x00});
}

void Sign(testing::TMinimalCardClient& client) {
    client.Transmit({0x00, 0x2A, 0x9E, 0x9A, 0x80});
}

void SignedFile(testing::TMinimalCardClient& client, std::uint16_t fileId, int length) {
    Select(client, fileId);
    Hash(client);
    Read(client, length);
    Sign(client);
}

} // namespace

void ReferenceDriverDownload(testing::TMinimalCardClient& client) {
    Select(client, 0x0002);
    Read(client, 25);
    Select(client, 0x0005);
    Read(client, 8);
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
    SignedFile(client, 0x0521, 53);
    SignedFile(client, 0x0502, 144 * events);
    SignedFile(client, 0x0503, 48 * faults);
    SignedFile(client, 0x0504, activity + 4);
    SignedFile(client, 0x0505, 31 * vehicles + 2);
    SignedFile(client, 0x0506, 10 * places + 1);
    SignedFile(client, 0x0508, 46);
    SignedFile(client, 0x0522, 280);
}

void ReferenceDriverDownload(const std::string& readerName) {
    for (int attempt = 1;; ++attempt) {
        try {
            testing::TMinimalCardClient client(readerName);
            ReferenceDriverDownload(client);
            return;
        } catch (const testing::EPcscCallFailed& error) {
            if (error.Code != SCARD_W_RESET_CARD || attempt == 2) {
                throw;
            }
        }
    }
}

} // namespace tal::bench
