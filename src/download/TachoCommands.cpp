/*
 * Builds the command bytes of a card download and passes them to the card channel through Send,
 * which counts them and hands back the status word with the data. Reads and the update check their
 * ranges and throw std::invalid_argument before anything goes out. Apart from the odd read, which
 * unwraps its answer, the reply is returned as it came. Reads at an offset, the hash and the
 * signature act on what earlier commands selected or hashed, so the caller's order matters.
 */
#include "download/TachoCommands.h"

#include <stdexcept>

namespace tal::download {

namespace {

std::uint8_t Le(int count) {
    return static_cast<std::uint8_t>(count == 256 ? 0 : count);
}

// The Le field of a READ BINARY: one byte up to 256 (00 for 256); beyond, the extended form
// 00 Le1 Le2 (00 00 for 65536).
void AppendReadLe(std::vector<std::uint8_t>& command, int count) {
    if (count <= 256) {
        command.push_back(Le(count));
        return;
    }
    // A count of 1000 (03E8) gives 00 03 E8; the leading 00 marks the field as extended.
    command.push_back(0x00);
    command.push_back(static_cast<std::uint8_t>(count >> 8 & 0xFF));
    command.push_back(static_cast<std::uint8_t>(count & 0xFF));
}

std::uint8_t High(std::uint32_t value) {
    return static_cast<std::uint8_t>(value >> 8 & 0xFF);
}

std::uint8_t Low(std::uint32_t value) {
    return static_cast<std::uint8_t>(value & 0xFF);
}

} // namespace

TCommandResult TTachoCommands::Send(std::vector<std::uint8_t> command) {
    // Counted before the transmission, so a command whose exchange throws is counted too.
    ++FCommandsSent;
    card::TCardResponse response = FChannel.Transmit(command);
    return {response.StatusWord, std::move(response.Data)};
}

TCommandResult TTachoCommands::SelectApplication(std::span<const std::uint8_t> aid) {
    std::vector<std::uint8_t> command = {0x00, 0xA4, 0x04, 0x0C,
                                         static_cast<std::uint8_t>(aid.size())};
    command.insert(command.end(), aid.begin(), aid.end());
    return Send(std::move(command));
}

TCommandResult TTachoCommands::SelectFile(std::uint16_t fileId) {
    // P1 02 looks for the EF under the current DF, so the DF that holds it must be selected first;
    // 0501 goes out as 00 A4 02 0C 02 05 01.
    return Send({0x00, 0xA4, 0x02, 0x0C, 0x02, High(fileId), Low(fileId)});
}

TCommandResult TTachoCommands::ReadBinary(std::uint32_t offset, int count) {
    // The top bit of P1 has to stay clear in this form: when set, it turns P1 into a short
    // identifier.
    if (offset > MaxEvenReadOffset || count < 1 || count > MaxExtendedReadLength) {
        throw std::invalid_argument("READ BINARY out of range");
    }
    std::vector<std::uint8_t> command = {0x00, 0xB0, High(offset), Low(offset)};
    AppendReadLe(command, count);
    return Send(std::move(command));
}

TCommandResult TTachoCommands::ReadBinaryShortId(std::uint8_t shortId, std::uint8_t offset,
                                                 int count) {
    if (shortId < 1 || shortId > 30 || count < 1 || count > MaxExtendedReadLength) {
        throw std::invalid_argument("READ BINARY out of range");
    }
    std::vector<std::uint8_t> command = {0x00, 0xB0, static_cast<std::uint8_t>(0x80 | shortId),
                                         offset};
    AppendReadLe(command, count);
    return Send(std::move(command));
}

TCommandResult TTachoCommands::ReadBinaryOdd(std::uint32_t offset, int count) {
    if (count < 1 || count > MaxOddReadLength || offset > 0xFFFF) {
        throw std::invalid_argument("READ BINARY out of range");
    }
    // The answer's data object: 53, its length (81 xx from 128 bytes on), the data.
    const int header = count < 0x80 ? 2 : 3;
    // Le covers the wrapping too: 127 bytes ask for 129, 128 ask for 131, and 253 ask for 256,
    // sent as 00.
    TCommandResult result = Send(
        {0x00, 0xB1, 0x00, 0x00, 0x04, 0x54, 0x02, High(offset), Low(offset), Le(count + header)});
    if (!result.Ok()) {
        return result;
    }
    const std::vector<std::uint8_t>& data = result.Data;
    std::size_t length = 0;
    std::size_t start = 0;
    if (data.size() >= 2 && data[0] == 0x53 && data[1] < 0x80) {
        length = data[1];
        start = 2;
    } else if (data.size() >= 3 && data[0] == 0x53 && data[1] == 0x81) {
        length = data[2];
        start = 3;
    } else {
        return {0x6F00, {}};
    }
    // Missing and surplus bytes are both refused. The length is not compared with count here;
    // ReadRest does that.
    if (data.size() != start + length) {
        return {0x6F00, {}};
    }
    result.Data.erase(result.Data.begin(),
                      result.Data.begin() + static_cast<std::ptrdiff_t>(start));
    return result;
}

TCommandResult TTachoCommands::UpdateBinary(std::uint32_t offset,
                                            std::span<const std::uint8_t> data) {
    if (offset > MaxEvenReadOffset || data.empty() || data.size() > 255) {
        throw std::invalid_argument("UPDATE BINARY out of range");
    }
    std::vector<std::uint8_t> command = {0x00, 0xD6, High(offset), Low(offset),
                                         static_cast<std::uint8_t>(data.size())};
    command.insert(command.end(), data.begin(), data.end());
    return Send(std::move(command));
}

TCommandResult TTachoCommands::PerformHashOfFile() {
    return Send({0x80, 0x2A, 0x90, 0x00});
}

TCommandResult TTachoCommands::ComputeDigitalSignature(int expectedLength) {
    // An unknown length is asked for as 256, which Le sends as 00.
    return Send({0x00, 0x2A, 0x9E, 0x9A, Le(expectedLength == 0 ? 256 : expectedLength)});
}

} // namespace tal::download
