// A stand-in endpoint SDK answering from "waapi.json" beside the library (see README.md).
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#ifdef WAAPI_VARIANT
// The second build: its code lies elsewhere in the file (behind these traps), so that an update from
// the first build changes the bytes under every address a call into the first could return to.
__asm__(".text\n.p2align 12\n.skip 65536, 0xcc\n");
#endif

#ifdef WAAPI_UID_FILE
// The build that says who loaded it: its constructor appends "uid=<real> euid=<effective>" to the file
// named at build time, before any entry point is called.
__attribute__((constructor)) static void waapiRecordUid() {
    // Appending keeps the lines of earlier loads. If the file cannot be opened, the library still
    // loads and no line is written.
    if (std::FILE* f = std::fopen(WAAPI_UID_FILE, "a")) {
        std::fprintf(f, "uid=%u euid=%u\n", static_cast<unsigned>(::getuid()),
                     static_cast<unsigned>(::geteuid()));
        std::fclose(f);
    }
}
#endif

namespace {

using Json = nlohmann::json;

// Set by wa_api_setup and read by each later invoke. Teardown clears only gReady, so the scenario
// stays in memory until the next setup replaces it.
Json gScenario;
bool gReady = false;

std::string ownFolder() {
    Dl_info info{};
    // dladdr maps an address in this code to the file it was loaded from, which gives the
    // library's folder and not that of the program using it.
    if (::dladdr(reinterpret_cast<void*>(&ownFolder), &info) == 0 || !info.dli_fname) return ".";
    std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Wide text, one code point per wchar_t, to UTF-8; null gives "". The euro sign 0x20ac takes the
// three-byte branch: 0xe0|2, 0x80|2 and 0x80|0x2c make e2 82 ac.
std::string narrow(const wchar_t* w) {
    std::string out;
    for (; w && *w; ++w) {
        auto cp = static_cast<std::uint32_t>(*w);
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }
    return out;
}

// UTF-8 to a malloc'd zero-terminated wide text, freed by wa_api_free.
wchar_t* widen(const std::string& s) {
    // The byte count is an upper bound on the number of characters, so the buffer fits whatever
    // the text holds, plus the closing zero.
    auto* out = static_cast<wchar_t*>(std::malloc((s.size() + 1) * sizeof(wchar_t)));
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::uint32_t cp = c;
        int len = 1;
        // The lead byte gives the length and the top bits. For c3 a9 it leaves 3 and length 2; the
        // next byte makes (3 << 6) | 0x29 = 0xe9.
        if (c >= 0xf0) cp = c & 0x07, len = 4;
        else if (c >= 0xe0) cp = c & 0x0f, len = 3;
        else if (c >= 0xc0) cp = c & 0x1f, len = 2;
        // The bound stops a sequence cut off at the end of the text from reading past it.
        for (int k = 1; k < len && i + static_cast<std::size_t>(k) < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3f);
        out[n++] = static_cast<wchar_t>(cp);
        i += static_cast<std::size_t>(len);
    }
    out[n] = 0;
    return out;
}

// Opened and closed for each call, so the line is in the file before the entry point goes on and a
// test can read it while a call is still waiting.
void record(const Json& call) {
    std::ofstream f(ownFolder() + "/waapi-calls.jsonl", std::ios::app);
    if (f) f << call.dump() << "\n";
}

// A caller that passes no output pointer gets the status alone, and nothing is allocated.
std::int32_t answer(const Json& out, std::int32_t status, wchar_t** output) {
    if (output) *output = widen(out.dump());
    return status;
}

// The status goes out twice, as return value and in the text: -3 gives
// {"error":{"code":-3,"description":"not set up"}}.
std::int32_t failure(std::int32_t status, const std::string& text, wchar_t** output) {
    return answer(Json{{"error", {{"code", status}, {"description", text}}}}, status, output);
}

// The pointer leads into gScenario and is valid only until the next setup replaces it. An entry
// without a signature counts as -1.
const Json* product(std::int64_t signature) {
    if (!gScenario.contains("products") || !gScenario["products"].is_array()) return nullptr;
    for (const Json& p : gScenario["products"])
        if (p.value("signature", std::int64_t{-1}) == signature) return &p;
    return nullptr;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) std::int32_t wa_api_setup(const wchar_t* config, wchar_t** output) {
    // Parsing with exceptions off turns malformed text into a discarded value, which the is_object
    // test further down refuses, instead of throwing through the C interface.
    Json call = {{"call", "setup"}, {"config", Json::parse(narrow(config), nullptr, false)}};
#ifdef WAAPI_VARIANT
    call["variant"] = WAAPI_VARIANT;
#endif
    // Recorded before anything can refuse the call, so failed setups show up in the log too.
    record(call);
    std::ifstream f(ownFolder() + "/waapi.json");
    std::stringstream text;
    text << f.rdbuf();
    // Read again on each setup, so a test can change the answers by rewriting the file and setting
    // up once more.
    gScenario = Json::parse(text.str(), nullptr, false);
    // A missing or malformed file acts as an empty scenario: setup can succeed, and no products
    // are known.
    if (gScenario.is_discarded() || !gScenario.is_object()) gScenario = Json::object();
    const Json setup = gScenario.value("setup", Json::object());
    const auto status = setup.value("status", 0);
    // A scripted refusal comes before the check of the caller's config. With
    // {"setup":{"status":-7,"error":"x"}} the call returns -7 and {"error":"x"}.
    if (status < 0) return answer(Json{{"error", setup.value("error", "setup refused")}}, status, output);
    if (!call["config"].is_object() || !call["config"].contains("config")) return failure(-2, "no config", output);
    gReady = true;
    return answer(Json{{"result", {{"code", 0}}}}, 0, output);
}

__attribute__((visibility("default"))) std::int32_t wa_api_invoke(const wchar_t* request, wchar_t** output) {
    const Json req = Json::parse(narrow(request), nullptr, false);
    record(Json{{"call", "invoke"}, {"request", req}});
    if (!gReady) return failure(-3, "not set up", output);
    if (!req.is_object() || !req.contains("input") || !req["input"].is_object())
        return failure(-4, "no input", output);
    const Json& in = req["input"];
    const int method = in.value("method", -1);
    // The scenario's per-method tables are JSON objects, whose keys are text:
    // {"hangMs":{"100":500}} delays method 100 by half a second.
    const std::string key = std::to_string(method);
    if (auto ms = gScenario.value("hangMs", Json::object()).value(key, 0); ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    // Holds the call until the named file exists, so a test decides when it goes on. This follows
    // the fixed delay and precedes the forced status, so all three can be combined for one method.
    if (auto path = gScenario.value("waitFor", Json::object()).value(key, std::string()); !path.empty()) {
        // At most a minute, so that a test that never releases the call still ends.
        for (int i = 0; i < 60000 && ::access(path.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Checked before the method is looked at, so a status can be forced for unknown methods and
    // unknown signatures as well.
    if (auto forced = gScenario.value("statuses", Json::object()); forced.contains(key))
        return failure(forced[key].get<std::int32_t>(), "forced status of method " + key, output);
    if (method == 0) {
        // "categories" replaces a single "category" when both are given; with neither, the list
        // comes back empty.
        Json cats = Json::array();
        if (in.contains("category")) cats.push_back(in["category"]);
        if (in.contains("categories")) cats = in["categories"];
        Json list = Json::array();
        for (const Json& p : gScenario.value("products", Json::array())) {
            bool wanted = false;
            // A product without a category counts as category 0.
            for (const Json& c : cats) wanted = wanted || c == p.value("category", 0);
            if (!wanted) continue;
            list.push_back({{"signature", p.value("signature", 0)},
                            {"sig_name", p.value("sig_name", "")},
                            {"product", {{"name", p.value("product", "")}}},
                            {"vendor", {{"name", p.value("vendor", "")}}}});
        }
        return answer(Json{{"result", {{"detected_products", list}}}}, 0, output);
    }
    const Json* p = product(in.value("signature", std::int64_t{0}));
    if (!p) return failure(-1, "unknown signature", output);
    Json result;
    // A field the product's entry lacks is answered with "" or false and status 0, not as an
    // error.
    switch (method) {
        case 100: result["version"] = p->value("version", ""); break;
        case 101: result["running"] = p->value("running", false); break;
        case 1000: result["enabled"] = p->value("rtp", false); break;
        case 1003: result["timestamp"] = p->value("updateTime", ""); break;
        case 1004:
            if (in.value("scan_type", "") != "full") return failure(-5, "scan_type must be full", output);
            result["scan_time"] = p->value("scanTime", "");
            break;
        case 1007: result["enabled"] = p->value("firewall", false); break;
        default: return failure(-6, "unknown method " + key, output);
    }
    return answer(Json{{"result", result}}, 0, output);
}

#ifndef WAAPI_WITHOUT_FREE
// Must stay paired with the malloc in widen; null is accepted, as free ignores it.
__attribute__((visibility("default"))) std::int32_t wa_api_free(wchar_t* output) {
    std::free(output);
    return 0;
}
#endif

// Invokes after this are refused with -3 until a setup succeeds again.
__attribute__((visibility("default"))) std::int32_t wa_api_teardown() {
    record(Json{{"call", "teardown"}});
    gReady = false;
    return 0;
}

}  // extern "C"
