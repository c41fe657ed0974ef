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

private:
    std::vector<std::unique_ptr<pcsc::TAtr>> FAtrList;
};

} // namespace tal::card
