// Command and response APDU buffers (ISO/IEC 7816-4) over TBuffer. The command buffer computes
// neither Lc nor Le: a caller puts them in the data part itself.
#pragma once

#include "pcsc/VASBase.h"

#include <cstdint>
#include <span>

namespace tal::pcsc {

class TCommandAPDUBuffer : public TBuffer {
public:
    TCommandAPDUBuffer() { SetSize(4); }

    // Everything after the four header bytes; the header keeps its values.
    void SetData(std::span<const std::uint8_t> data);
    void SetCommand(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                    std::span<const std::uint8_t> data = {});
};

class TAnswerAPDUBuffer : public TBuffer {
public:
    // ByteFromEnd(1) is SW2, ByteFromEnd(2) SW1; "Index out of bounds" past the start.
    std::uint8_t ByteFromEnd(int k) const;
    // SW1 SW2 as one number; "Index out of bounds" for a response of fewer than two bytes.
    std::uint16_t StatusWord() const;
};

} // namespace tal::pcsc
