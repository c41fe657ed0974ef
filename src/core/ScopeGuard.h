// Runs a step on every path out of a scope, as a finally block does.
#pragma once

#include <utility>

namespace tal::core {

template <typename TAction> class TFinally {
public:
    explicit TFinally(TAction action) : FAction(std::move(action)) {}
    ~TFinally() { FAction(); }
    TFinally(const TFinally&) = delete;
    TFinally& operator=(const TFinally&) = delete;

private:
    TAction FAction;
};

} // namespace tal::core
