// The hub's view without a desktop: alerts go to standard error and to the log.
#pragma once

#include "host/AlertLine.h"
#include "host/Hub.h"

#include <iostream>
#include <string>

namespace tal::host {

class THeadlessView final : public IHubView {
public:
    // The hub whose log takes the alerts; null before it exists and once it is gone.
    void SetHub(TTalJsCardHub* hub) { FHub = hub; }
    void ShowAlert(const std::string& message) override {
        WriteAlertLine(std::cerr, message);
        if (FHub != nullptr) {
            FHub->Log("Alerte : " + message);
        }
    }

private:
    TTalJsCardHub* FHub = nullptr;
};

} // namespace tal::host
