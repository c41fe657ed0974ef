// A card source whose reading sessions hold a given image and progress, for driving the card
// service without a reader.
#pragma once

#include "download/DarbSources.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tal::testing {

struct TFakeCardSource : download::TDarbSource {
    std::map<std::uint32_t, std::vector<std::uint8_t>> Images;
    // A session's card number and holder, as identification read them (padded as on the card).
    struct TCardNames {
        std::string Number;
        std::string Holder;
    };
    std::map<std::uint32_t, TCardNames> Names;
    std::map<std::uint32_t, std::string> Failures;
    std::int32_t Progress = 0;

    std::uint16_t GetSourceFlags() override { return 0; }
    int WriteSessionData(std::uint32_t id, std::vector<std::uint8_t>& stream) override {
        const auto& image = Images[id];
        stream.insert(stream.end(), image.begin(), image.end());
        return static_cast<int>(image.size());
    }
    void GetSessionIdentifier(std::uint32_t id, std::string& text) override {
        text = Names.count(id) > 0 ? Names[id].Number : std::string();
    }
    std::string GetSessionFailure(std::uint32_t id) override {
        return Failures.count(id) > 0 ? Failures[id] : std::string();
    }
    void ReadSessionFiles(std::uint32_t, const std::string&, double, double) override {}
    double GetPeriodStart() override { return 0; }
    double GetPeriodEnd() override { return 0; }
    void GetSessionDeviceName(std::uint32_t, std::string& text) override { text.clear(); }
    void GetSessionKindText(std::uint32_t, std::string& text) override { text.clear(); }
    void GetSessionHolderName(std::uint32_t id, std::string& text) override {
        text = Names.count(id) > 0 ? Names[id].Holder : std::string();
    }
    std::int32_t GetSessionProgress(std::uint32_t) override { return Progress; }
};

} // namespace tal::testing
