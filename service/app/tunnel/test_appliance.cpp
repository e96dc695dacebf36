#include "service/app/tunnel/test_appliance.h"

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "service/app/request/request.h"
#include "service/app/request/trust.h"
#include "service/locale/locale.h"
#include "service/pkg/info/info.h"

extern char** environ;

namespace tunnel::testing {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kvtunnel-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string Testdata(const std::string& name) {
    return std::string(KV_TUNNEL_TESTDATA) + "/" + name;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

int ThreadCount() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)e;
        ++n;
    }
    return n;
}

Appliance& Appliance::Get() {
    static Appliance a;
    return a;
}

Appliance::Appliance() {
    locale::InitializeFrom("/nonexistent");
    const std::string state = dir_.Path() + "/state";
    std::vector<std::string> args = {KV_APPLIANCE, "--state-dir", state, "--listen", "127.0.0.1:0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, KV_APPLIANCE, nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start the test appliance");
    for (int i = 0; i < 400 && !std::filesystem::exists(state + "/ready"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    port_ = std::stoi(ReadText(state + "/port"));
    std::string thumb = ReadText(state + "/thumbprint.txt");
    while (!thumb.empty() && (thumb.back() == '\n' || thumb.back() == '\r')) thumb.pop_back();

    WriteText(dir_.Path() + "/setting.json", "{}");
    info::InitDeviceIdFile(dir_.Path() + "/uuid");
    request::InitHttpClient(false, "2.15.300", std::nullopt,
                            request::ClientOptions{.settingFile = dir_.Path() + "/setting.json",
                                                   .certCacheDir = dir_.Path() + "/cache",
                                                   .rootsFile = {}});
    request::SetServer(Server());
    request::SetIPServer("127.0.0.1");
    request::SetTrustServerCert(Server(), thumb);
}

Appliance::~Appliance() {
    if (pid_ > 1) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

std::string Appliance::Server() const {
    return "127.0.0.1:" + std::to_string(port_);
}

void Appliance::Load(const std::string& nameOrText, bool isText) {
    const std::string text = isText ? nameOrText : ReadText(Testdata(nameOrText));
    auto body = nlohmann::ordered_json::parse(text);
    auto resp = request::NewRequest().SetBody(body).Post("/__kvtest__/scenario");
    if (!resp || resp->StatusCode() != 200)
        throw std::runtime_error("the appliance refused the scenario " + nameOrText + ": " +
                                 (resp ? resp->Body() : resp.error().message));
    // The record file stays open in the appliance: later lines are the new ones.
    skip_ = 0;
    skip_ = Requests().size();
}

std::vector<nlohmann::json> Appliance::Requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_.Path() + "/state/requests.jsonl");
    std::string line;
    std::size_t n = 0;
    while (std::getline(in, line))
        if (!line.empty() && n++ >= skip_) out.push_back(nlohmann::json::parse(line));
    return out;
}

}  // namespace tunnel::testing
