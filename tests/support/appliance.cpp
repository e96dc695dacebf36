/*
 * Starts the appliance program as a child process, learns its port from files in a state folder,
 * and posts control requests to it. The constructor does the waiting: it returns once the port is
 * read, the child has exited or the start limit has passed, and only a port above zero marks
 * success. Later calls build on that port and on the state folder, reading files afresh each time.
 */
#include "tests/support/appliance.h"

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>

namespace testsupport {

namespace {

// Curl aborts the transfer when this returns fewer bytes than it was given, so the full size is
// reported back.
size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

}  // namespace

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

// dir_ is declared before state_ and child_, so its path is ready here and it is destroyed after
// both.
Appliance::Appliance(const ApplianceOptions& options) : state_(dir_.Path() + "/state") {
    std::vector<std::string> argv{options.program, "--state-dir", state_, "--listen", "127.0.0.1:0"};
    // Scenario text wins over a scenario file when both are set.
    if (!options.scenarioText.empty()) {
        WriteFile(dir_.Path() + "/scenario.json", options.scenarioText);
        argv.insert(argv.end(), {"--scenario", dir_.Path() + "/scenario.json"});
    } else if (!options.scenarioFile.empty()) {
        argv.insert(argv.end(), {"--scenario", options.scenarioFile});
    }
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    child_ = std::make_unique<ChildProcess>(argv);
    auto until = std::chrono::steady_clock::now() + options.startLimit;
    // The port is read once, so its file must be complete before "ready" appears. A missing or
    // non-numeric port gives 0, which leaves Ready() false.
    while (child_->Running() && std::chrono::steady_clock::now() < until) {
        if (std::filesystem::exists(state_ + "/ready")) {
            port_ = std::atoi(File("port").c_str());
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string Appliance::Server(const std::string& host) const {
    return fmt::format("{}:{}", host, port_);
}

std::string Appliance::File(const std::string& name) const {
    return ReadFile(state_ + "/" + name);
}

std::string Appliance::Thumbprint() const {
    return Trimmed(File("thumbprint.txt"));
}

std::optional<std::string> Appliance::Control(const std::string& path, const std::string& body) const {
    std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(), curl_easy_cleanup);
    CURL* h = handle.get();
    if (h == nullptr) return std::nullopt;
    std::string url = fmt::format("https://127.0.0.1:{}{}", port_, path);
    std::string reply;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    // An empty string also overrides proxies set in the environment.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);  // the control call trusts whatever it meets
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    if (curl_easy_perform(h) != CURLE_OK) return std::nullopt;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Curl reports success for HTTP error replies too, so the status is checked separately.
    if (status != 200) return std::nullopt;
    return reply;
}

bool Appliance::ReplaceScenario(const std::string& json) const {
    return Control("/__kvtest__/scenario", json).has_value();
}

}  // namespace testsupport
