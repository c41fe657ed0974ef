// Plugs an emulated card into one of pcscd's vpcd virtual readers: a TCP client on loopback
// (first reader port 35963, second 35964) that answers vpcd's framed messages — power off,
// power on, reset, ATR request and APDUs. Connecting is inserting the card; closing the
// connection is pulling it out.
#pragma once

#include "CardPace.h"
#include "TachoCard.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tachosim {

inline constexpr int VpcdFirstPort = 35963;

// The ATR of a French driver card of 2005-2006, the one the card service waits for.
inline constexpr const char* DefaultAtrHex =
    "3B 97 13 C0 FF B1 FE 35 1F 83 A5 05 01 01 02 A3 01 5D";

// An ATR that announces extended Lc/Le fields: T=1 only, TA1 96, IFSC 254, historical bytes
// 80 73 84 21 C0 (card capabilities whose third byte has the bit "extended Lc and Le").
inline constexpr const char* ExtendedLengthAtrHex =
    "3B 95 96 81 31 FE 45 80 73 84 21 C0 9E";

// Parses blank-separated or contiguous hex digits; throws std::invalid_argument.
std::vector<std::uint8_t> ParseHexBytes(const std::string& text);
std::string FormatHexBytes(const std::vector<std::uint8_t>& bytes);

struct TConnectorOptions {
    int Port = VpcdFirstPort;
    std::vector<std::uint8_t> Atr = ParseHexBytes(DefaultAtrHex);
    // Pull the card out right after answering this many APDUs; 0 = never.
    int RemoveAfterCommands = 0;
    // Stop answering after this many APDUs, the card left in the reader, as a card that hangs
    // does: every later command waits for good; 0 = never.
    int StallAfterCommands = 0;
    int DelayMs = 0;
    // Each answer waits as long as the exchange takes a real card and reader under this model.
    TCardPace Pace;
    // Receives "> apdu" and "< answer" lines; empty = no trace.
    std::function<void(const std::string&)> Trace;
};

enum class TServeEnd { seStopped, seRemovedAfterCommands, sePeerClosed };

class TVpcdConnector {
public:
    TVpcdConnector(TTachoCard& card, TConnectorOptions options);
    ~TVpcdConnector();
    TVpcdConnector(const TVpcdConnector&) = delete;
    TVpcdConnector& operator=(const TVpcdConnector&) = delete;

    // Inserts the card: connects, retrying until timeoutMs passes (pcscd may still be starting).
    // Throws std::runtime_error when the reader cannot be reached.
    void Connect(int timeoutMs);
    // Answers the reader until Stop, the scripted removal, or the reader closing the connection;
    // the card is out when it returns.
    TServeEnd Serve();
    // Pulls the card out; callable from any thread, also from a signal-handling thread.
    void Stop();
    int CommandsAnswered() const { return FCommands.load(); }

private:
    TServeEnd ServeFrames();
    bool ReceiveFrame(std::vector<std::uint8_t>& frame);
    bool SendFrame(const std::vector<std::uint8_t>& frame);
    void CloseSocket();

    TTachoCard& FCard;
    TConnectorOptions FOptions;
    std::mutex FSocketLock;
    int FSocket = -1;
    std::atomic<bool> FStopping{false};
    std::atomic<int> FCommands{0};
};

} // namespace tachosim
