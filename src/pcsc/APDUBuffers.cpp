/*
 * Lays out a command as four header bytes followed by its data, and reads an answer's status from
 * the last two bytes.
 */
#include "pcsc/APDUBuffers.h"

#include <cstring>

namespace tal::pcsc {

void TCommandAPDUBuffer::SetData(std::span<const std::uint8_t> data) {
    SetSize(static_cast<std::uint32_t>(4 + data.size()));
    if (!data.empty()) {
        std::memcpy(Data() + 4, data.data(), data.size());
    }
}

void TCommandAPDUBuffer::SetCommand(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1,
                                    std::uint8_t p2, std::span<const std::uint8_t> data) {
    // Sizing comes first, so the four header bytes exist before they are written.
    SetData(data);
    SetByte(0, cla);
    SetByte(1, ins);
    SetByte(2, p1);
    SetByte(3, p2);
}

std::uint8_t TAnswerAPDUBuffer::ByteFromEnd(int k) const {
    return GetByte(static_cast<std::int32_t>(static_cast<std::int64_t>(Size()) - k));
}

std::uint16_t TAnswerAPDUBuffer::StatusWord() const {
    const std::int32_t size = static_cast<std::int32_t>(Size());
    // An answer ending 61 10 gives 0x6110.
    const std::uint8_t sw1 = GetByte(size - 2);
    const std::uint8_t sw2 = GetByte(size - 1);
    return static_cast<std::uint16_t>((sw1 << 8) | sw2);
}

} // namespace tal::pcsc
