// Feeds arbitrary requests to the REST layer: verb, raw target (query and signature parameter
// included) and body, optionally signed with a live session's key so that the fuzzed text also
// reaches the service calls and their argument parsing. Every answer must be well formed: a
// known status, and a JSON body that parses (bytes that are not UTF-8 included).
#include "pageclient/SessionClient.h"
#include "service/TalCardService.h"
#include "service/rest/RestServer.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

using namespace tal::service;
using namespace tal::service::rest;

struct THost : ITalCardHost {
    bool HubExists() const override { return true; }
    void RegisterReceiverOnce(ITalCardReceiver*) override {}
    void PostServiceConnected() override {}
};

// The server's clock: moved on before logging in again, so that a fuzzed wrong password of the
// account (which closes it to checks for a while) never keeps the fixture out.
std::chrono::steady_clock::time_point FuzzNow = std::chrono::steady_clock::now();

TRestSettings FuzzSettings() {
    TRestSettings settings;
    settings.Now = [] { return FuzzNow; };
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("rest-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "Client.js.mustache")
        << "{{#soa.services}}{{#methods}}{{methodName}}({{#args}}{{argName}}{{commaArg}}"
           "{{/args}}){{/methods}}{{/soa.services}} {{fileName}}";
    settings.TemplatesFolder = folder.string();
    return settings;
}

struct TFixture {
    THost Host;
    TTalCard Card{Host};
    TUserStore Users;
    std::unique_ptr<TRestServer> Server;
    tal::page::TSessionClient Page;

    TFixture()
        : Page([this](const std::string& method, const std::string& target,
                      const std::string& body) {
              const TRestResponse answer = Server->Handle({method, target, {}, body});
              return tal::page::THttpAnswer{answer.Status, answer.Body};
          }) {
        Users.SeedIfEmpty(TUserStore::StockSeedPassword);
        Server = std::make_unique<TRestServer>(Card, Users, FuzzSettings());
        LogIn();
    }
    void LogIn() {
        FuzzNow += std::chrono::minutes(10);
        if (!Page.Login("User", "synopse")) {
            std::abort();
        }
    }
};

const char* const Methods[] = {"GET", "POST", "PUT", "OPTIONS", "DELETE", "HEAD", "FOO", "PATCH"};

bool StartsWith(const std::string& text, const std::string& start) {
    return text.rfind(start, 0) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static TFixture fixture;
    if (size == 0) {
        return 0;
    }
    const std::uint8_t flags = data[0];
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t newline = rest.find('\n');
    std::string target = rest.substr(0, newline);
    const std::string body = newline == std::string::npos ? "" : rest.substr(newline + 1);
    const bool sign = (flags & 0x08) != 0;
    if (sign) {
        target = fixture.Page.Sign("/TalCard/" + target);
    }
    TRestRequest request{Methods[flags & 0x07], target, {}, body};
    if ((flags & 0x10) != 0) {
        request.Headers.emplace_back("Accept-Encoding", "gzip");
    }
    if ((flags & 0x20) != 0) {
        request.Headers.emplace_back("Origin", "http://page.test");
        // A header value never holds a line break: the HTTP layer ends the header there.
        std::string asked = rest.substr(0, 40);
        asked.erase(0, asked.find_last_of("\r\n") + 1);
        request.Headers.emplace_back("Access-Control-Request-Headers", asked);
    }

    const TRestResponse answer = fixture.Server->Handle(request);
    if (answer.Status < 200 || answer.Status > 599) {
        std::abort();
    }
    bool compressed = false;
    for (const auto& [name, value] : answer.Headers) {
        compressed = compressed || name == "Content-Encoding";
        // Nothing of the request may break a header line.
        if (value.find_first_of("\r\n") != std::string::npos) {
            std::abort();
        }
    }
    if (!compressed && StartsWith(answer.ContentType, "application/json") && !answer.Body.empty() &&
        !nlohmann::json::accept(answer.Body)) {
        std::abort();
    }
    if (!compressed && answer.Status >= 400 && !answer.Body.empty() &&
        !StartsWith(answer.Body, "{\r\n\"errorCode\":" + std::to_string(answer.Status) + ",")) {
        std::abort();
    }
    // A fuzzed logout may end the session the signed inputs use: log in again.
    if (sign && answer.Status == 403) {
        fixture.LogIn();
    }
    return 0;
}
