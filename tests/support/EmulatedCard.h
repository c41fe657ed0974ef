// An emulated tachograph card inserted into a virtual reader for the length of a test: the
// emulator runs on its own thread in this process; Remove (or the destructor) pulls it out.
#pragma once

#include "CardContent.h"
#include "CardSigner.h"
#include "TachoCard.h"
#include "VpcdConnector.h"

#include <memory>
#include <string>
#include <thread>

namespace tal::testing {

inline constexpr const char* VirtualReaderNames[] = {"Virtual PCD 00 00", "Virtual PCD 00 01"};

struct TEmulatedCardSetup {
    int Reader = 0;
    tachosim::TConnectorOptions Connector;
    std::vector<tachosim::TFaultRule> Faults;
    tachosim::TOverrunAnswer Overrun = tachosim::TOverrunAnswer::oaWrongLength6700;
    // Told of each UPDATE BINARY the card takes, on the emulator's thread.
    decltype(tachosim::TTachoCard::OnUpdate) OnUpdate;
};

class TEmulatedCard {
public:
    // Makes the content with the card's own signer, then inserts the card and waits until the
    // reader reports it present.
    using TContentMaker = std::function<tachosim::TCardContent(const tachosim::TCardSigner&)>;
    TEmulatedCard(const TContentMaker& makeContent, TEmulatedCardSetup setup = {});
    ~TEmulatedCard();
    TEmulatedCard(const TEmulatedCard&) = delete;
    TEmulatedCard& operator=(const TEmulatedCard&) = delete;

    // Pulls the card out and waits until the reader reports it empty.
    void Remove();
    // Waits for the emulator's own end (a scripted removal); returns how it ended.
    tachosim::TServeEnd WaitForEnd();

    const std::string& ReaderName() const { return FReaderName; }
    const tachosim::TCardSigner& Signer() const { return FSigner; }
    const tachosim::TTachoCard& Card() const { return *FCard; }
    int CommandsAnswered() const { return FConnector->CommandsAnswered(); }

private:
    tachosim::TCardSigner FSigner;
    std::string FReaderName;
    std::unique_ptr<tachosim::TTachoCard> FCard;
    std::unique_ptr<tachosim::TVpcdConnector> FConnector;
    tachosim::TServeEnd FEnd = tachosim::TServeEnd::seStopped;
    std::thread FServer;
};

} // namespace tal::testing
