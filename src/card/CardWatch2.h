// A resource manager that reports, through one event, the arrival of a card whose ATR is in its
// list of expected ATRs and the departure of cards from the watched readers.
#pragma once

#include "pcsc/ResourceManager.h"
#include "pcsc/TAtr.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tal::card {

class TCardWatch2;
// atr is null for a departure (or a card that matched nothing); it belongs to the watcher and
// is only valid during the call.
using TATRFoundEvent =
    std::function<void(TCardWatch2& sender, const pcsc::TAtr* atr, const std::string& readerName)>;

class TCardWatch2 : public pcsc::TResourceManager {
public:
    explicit TCardWatch2(core::IEventLoop* loop = nullptr) : TResourceManager(loop) {}
    ~TCardWatch2() override { ClearAtrs(); }

    TATRFoundEvent OnAtrFound;

    // Keeps a copy; the caller keeps its own object.
    void AddAtr(const pcsc::TAtr& atr);
    void ClearAtrs();
    int AtrCount() const { return static_cast<int>(FAtrList.size()); }

    void DoSelectedStateChange() override;

protected:
    // Walks the readers changed in this pass, in order: a departure (empty or mute) is reported
    // at once with no ATR; a reader holding a card's ATR goes to arrival, which answers false to
    // end the walk. Returns whether the walk ran to its end. OnAtrFound must be assigned.
    using TArrival =
        std::function<bool(const std::string& readerName, const pcsc::TSelectedReaderState&)>;
    bool WalkChangedReaders(const TArrival& arrival);
    // Reports the first changed reader with no ATR: the pass saw a change that matched nothing.
    void ReportFirstChangedReader();

private:
    std::vector<std::unique_ptr<pcsc::TAtr>> FAtrList;
};

} // namespace tal::card
