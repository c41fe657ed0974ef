// The card service, its REST layer and the HTTP host on a free loopback port, with a stock user
// store and a hub that always exists: the web service as a page sees it, in the test's process.
#pragma once

#include "service/TalCardService.h"
#include "service/rest/HttpHost.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tal::testing {

struct TAlwaysThereHub : service::ITalCardHost {
    bool HubExists() const override { return true; }
    void RegisterReceiverOnce(service::ITalCardReceiver*) override {}
    void PostServiceConnected() override {}
};

class TServiceOverHttp : public ::testing::Test {
protected:
    explicit TServiceOverHttp(std::vector<std::string> addresses = {"127.0.0.1"})
        : FAddresses(std::move(addresses)) {}
    void SetUp() override {
        Users.SeedIfEmpty(service::rest::TUserStore::StockSeedPassword);
        service::rest::TRestSettings settings;
        settings.GetDataReadsFile = [this](std::int32_t id) { return Card.DataReadsFile(id); };
        Rest = std::make_unique<service::rest::TRestServer>(Card, Users, std::move(settings));
        Host = std::make_unique<service::rest::THttpHost>(*Rest);
        Host->Start(FAddresses, 0);
    }

    TAlwaysThereHub Hub;
    service::TTalCard Card{Hub};
    service::rest::TUserStore Users;
    std::unique_ptr<service::rest::TRestServer> Rest;
    std::unique_ptr<service::rest::THttpHost> Host;

private:
    std::vector<std::string> FAddresses;
};

} // namespace tal::testing
