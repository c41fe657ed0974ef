#include "support/EmulatedCard.h"

#include "support/ReaderWait.h"

#include <stdexcept>

namespace tal::testing {

TEmulatedCard::TEmulatedCard(const TContentMaker& makeContent, TEmulatedCardSetup setup)
    : FReaderName(VirtualReaderNames[setup.Reader]) {
    FCard = std::make_unique<tachosim::TTachoCard>(makeContent(FSigner), FSigner);
    FCard->SetOverrunAnswer(setup.Overrun);
    FCard->OnUpdate = setup.OnUpdate;
    for (const tachosim::TFaultRule& rule : setup.Faults) {
        FCard->AddFault(rule);
    }
    setup.Connector.Port = tachosim::VpcdFirstPort + setup.Reader;
    // vpcd takes a new card only once it has let go of the previous connection; a card it did
    // not take is pulled out and inserted again.
    for (int attempt = 1;; ++attempt) {
        FConnector = std::make_unique<tachosim::TVpcdConnector>(*FCard, setup.Connector);
        FConnector->Connect(10000);
        FServer = std::thread([this] { FEnd = FConnector->Serve(); });
        if (WaitForReaderState(FReaderName, TCardPresence::cpPresent, 5000)) {
            return;
        }
        Remove();
        if (attempt == 3) {
            throw std::runtime_error("the reader did not report the inserted card");
        }
    }
}

TEmulatedCard::~TEmulatedCard() {
    try {
        Remove();
    } catch (...) {
        // a destructor must not throw
    }
}

void TEmulatedCard::Remove() {
    if (!FServer.joinable()) {
        return;
    }
    FConnector->Stop();
    FServer.join();
    WaitForReaderState(FReaderName, TCardPresence::cpAbsent, 10000);
}

tachosim::TServeEnd TEmulatedCard::WaitForEnd() {
    if (FServer.joinable()) {
        FServer.join();
    }
    return FEnd;
}

} // namespace tal::testing
