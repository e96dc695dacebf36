// A JSON API login with a second factor, as the service's HTTPS client makes it against the test
// appliance: the domain list, the logon id, the authentication, a wrong and a right one-time code.
// One case keeps the connection (the client as it is); the other has the appliance close it after
// every reply, so each request pays a TCP connect and a TLS handshake again.
//
//     build/bench/login/kv_login_bench
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "service/app/request/request.h"
#include "service/app/setting/config.h"
#include "service/pkg/info/info.h"
#include "tests/support/appliance.h"
#include "tests/support/testsupport.h"

namespace {

using Json = nlohmann::ordered_json;

// The login's routes; with `close` every reply ends its connection.
std::string scenario(bool close) {
    // Without `close` this is an empty object rather than null, so every reply carries a headers
    // object and `reply` can merge into it either way.
    Json headers = close ? Json{{"Connection", "close"}} : Json::object();
    // Builds one scripted reply. The common headers are copied before `extra` is merged in, so the
    // logon route's Set-Cookie stays out of the other replies; on an equal name `extra` wins.
    auto reply = [&](Json body, Json extra = Json::object()) {
        Json h = headers;
        h.update(extra);
        return Json{{"headers", h}, {"body", std::move(body)}};
    };
    // The one-time code route answers by turn, not by the code sent: needOtp, success, needOtp and
    // so on. A login must therefore post to it exactly twice, or the next login starts on the
    // wrong reply.
    Json routes = Json::array({
        {{"method", "GET"},
         {"path", "/__api__/v1/config/domains"},
         {"reply", reply(Json::array({{{"domainName", "LocalDomain"}, {"domainType", "local"}}}))}},
        {{"method", "GET"},
         {"path", "/__api__/v1/logon"},
         {"reply", reply({{"logonId", "L1"}}, {{"Set-Cookie", "swap=abc; Path=/"}})}},
        {{"method", "POST"},
         {"path", "/__api__/v1/logon/L1/authenticate"},
         {"reply", reply({{"status", "needOtp"}})}},
        {{"method", "POST"},
         {"path", "/__api__/v1/otp/L1"},
         {"replies", Json::array({reply({{"status", "needOtp"}}), reply({{"status", "success"}})})},
         {"cycle", true}},
    });
    return Json{{"routes", routes}}.dump();
}

// The fixture both benchmarks share. Members are destroyed in reverse order, so the client goes
// before the appliances it talks to and the directory that holds its files goes last.
struct World {
    testsupport::TempDir dir{"kv-login-bench"};
    std::unique_ptr<testsupport::Appliance> kept;
    std::unique_ptr<testsupport::Appliance> closing;
    std::unique_ptr<request::Client> client;

    World() {
        info::InitDeviceIdFile(dir.Path() + "/uuid");
        auto start = [](bool close) {
            return std::make_unique<testsupport::Appliance>(testsupport::ApplianceOptions{
                .program = KV_APPLIANCE_PATH, .args = {"--cert-mode", "self"}, .scenarioText = scenario(close)});
        };
        kept = start(false);
        closing = start(true);
        testsupport::WriteFile(dir.Path() + "/setting.json", "{}");
        client = std::make_unique<request::Client>(request::ClientOptions{
            .settingFile = dir.Path() + "/setting.json", .certCacheDir = dir.Path() + "/certs", .rootsFile = ""});
        client->Init(false, "1.0.0", setting::Config{});
        // One client serves both cases, so it needs the certificate thumbprint of each appliance
        // before `run` switches between them.
        for (auto* app : {kept.get(), closing.get()})
            client->SetTrustServerCert(app->Server(), app->Thumbprint());
    }
};

// Built on the first call, from inside a benchmark, so the appliances start only when a benchmark
// really runs.
World& world() {
    static World w;
    return w;
}

bool login(request::Client& c) {
    bool ok = true;
    // The request is an argument and so is sent before `ok` is looked at: after a failure the
    // remaining requests still go out, which keeps the two code replies in step. `r` is tested
    // before it is dereferenced.
    auto check = [&](const kv::Result<request::Response>& r) { ok = ok && r && r->StatusCode() == 200; };
    check(c.NewRequest().Get("/__api__/v1/config/domains"));
    check(c.NewRequest().Get("/__api__/v1/logon"));
    check(c.NewRequest().SetBody({{"username", "u"}, {"password", "p"}}).Post("/__api__/v1/logon/L1/authenticate"));
    check(c.NewRequest().SetBody({{"code", "000000"}}).Post("/__api__/v1/otp/L1"));
    check(c.NewRequest().SetBody({{"code", "123456"}}).Post("/__api__/v1/otp/L1"));
    return ok;
}

void run(benchmark::State& state, testsupport::Appliance& app) {
    request::Client& c = *world().client;
    c.SetServer(app.Server());
    // Reads the appliance's running count of connections; an empty text counts as zero, since
    // std::stod throws on it.
    auto connections = [&] {
        std::string n = testsupport::Trimmed(app.File("connections"));
        return n.empty() ? 0.0 : std::stod(n);
    };
    // The library may call a benchmark several times against the same appliance, so only the
    // growth since this point counts.
    const double before = connections();
    for (auto _ : state) {
        if (!login(c)) {
            state.SkipWithError("a request of the login failed");
            break;
        }
    }
    // With no iterations there is nothing to divide by. 100 logins that open 500 connections give
    // 5.0, one for each of a login's five requests.
    if (state.iterations() > 0)
        state.counters["connections_per_login"] = (connections() - before) / static_cast<double>(state.iterations());
}

void BM_LoginKeptConnection(benchmark::State& state) {
    run(state, *world().kept);
}
void BM_LoginConnectionPerRequest(benchmark::State& state) {
    run(state, *world().closing);
}

}  // namespace

BENCHMARK(BM_LoginKeptConnection)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LoginConnectionPerRequest)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_MAIN();
