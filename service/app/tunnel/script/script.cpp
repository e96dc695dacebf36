/*
 * Asks the appliance for its script options, downloads the scripts the remote ones name and builds
 * the command lines from both kinds. PostConnectionScripts drives the work: it wraps the caller's
 * request maker in a closure that the options request and the downloads both use, so one deadline
 * and one stop govern them together. The count of scripts still allowed is passed by reference
 * into the downloads and lowered by local options too. A failed fetch gives an empty list, which
 * only the log tells apart from an appliance without scripts.
 */
#include "service/app/tunnel/script/script.h"

#include <sys/stat.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "common/jsontext/members.h"
#include "common/kv/files.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/mask/mask.h"

namespace script {
namespace {

constexpr const char* kOptionsPath = "/__api__/v1/client/kvpostconnectionscript?platform=2";
constexpr const char* kFilePath = "/__api__/v1/client/kvpostconnectionscript/file?scriptName=";

// A member of the wrong type reads as empty instead of failing the list; an option whose type is
// lost this way matches neither kind and gives no line.
std::string text(const nlohmann::json& j, const char* name) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::string describe(const KvScriptOption& o) {
    return fmt::format("{{Args:{} Dir:{} OwnerType:{} Path:{} Scripts:{} Type:{}}}", o.args, o.dir,
                       o.ownerType, o.path, o.scripts, o.type);
}

}  // namespace

namespace detail {

// The slash is not in the accepted set, so a name cannot reach into another folder. The test for
// two dots is a plain substring search and also refuses "a..b".
bool acceptedName(std::string_view name) {
    if (name.find("..") != std::string_view::npos) return false;
    for (unsigned char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '_' || c == '+' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Works byte by byte: "a+b.sh" becomes "a%2Bb.sh", because a bare plus in a query is often read as
// a space. The unsigned type keeps bytes from 0x80 up in two hex digits.
std::string queryEscape(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '_' || c == '.' || c == '~';
        if (unreserved)
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

}  // namespace detail

std::vector<KvScriptOption> FetchPostScriptOptions(const NextRequest& next) {
    logger::Debugf("Start to fetch the post script options\n");
    auto req = next();
    if (!req) return {};
    auto resp = req->Get(kOptionsPath);
    if (!resp) {
        logger::Errorf("Failed to get script options: {}\n", resp.error());
        return {};
    }
    if (resp->StatusCode() == 400) {
        logger::Infof("Server doesn't support post-connection scripts\n");
        return {};
    }
    if (resp->StatusCode() != 200) {
        logger::Errorf("Unhandled status code: {}\n", resp->StatusCode());
        return {};
    }
    std::vector<KvScriptOption> options;
    auto parsed = jsontext::Parse<nlohmann::json>(resp->Body());
    if (!parsed) {
        logger::Errorf("Failed to unmarshal post script options: {}\n", parsed.error());
        return options;
    }
    // A bad element ends the reading, but the options before it are kept: an array of one object
    // followed by a number returns that one option.
    try {
        const auto& body = *parsed;
        if (!body.is_array()) throw std::runtime_error("the script options are not a JSON array");
        for (const auto& e : body) {
            if (!e.is_object()) throw std::runtime_error("a script option is not a JSON object");
            options.push_back({text(e, "args"), text(e, "dir"), text(e, "ownerType"), text(e, "path"),
                               text(e, "scripts"), text(e, "type")});
        }
    } catch (const std::exception& e) {
        logger::Errorf("Failed to unmarshal post script options: {}\n", e.what());
        return options;
    }
    if (logger::DebugMode()) {
        std::vector<std::string> shown;
        for (const auto& o : options) shown.push_back(describe(o));
        logger::Debugf("The post script options are [{}]\n",
                       mask::ForLog(fmt::format("{}", fmt::join(shown, " "))));
    }
    return options;
}

std::vector<std::string> DownloadServerScript(const NextRequest& next, std::string_view scripts,
                                              const std::string& folder, std::size_t& left,
                                              std::size_t maxBytes) {
    std::vector<std::string_view> names;
    std::size_t start = 0;
    for (;;) {
        auto bar = scripts.find('|', start);
        // Tested before the name is added, so with left at 2 the text "a|b|c" yields a and b and
        // logs the cut, while "a|b" leaves at its last name without a log. With left at 0 nothing
        // is taken.
        if (names.size() == left) {
            logger::Errorf(
                "Skip the post script names after the first {} of the option: the connection "
                "takes no more\n",
                names.size());
            break;
        }
        names.push_back(
            scripts.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    // Names are charged when taken, not when saved: one that is refused or fails to download still
    // uses up its place.
    left -= names.size();
    std::error_code ec;
    // A failure is only logged here; if the folder cannot be read either, the iterator below
    // reports it and the function returns no paths.
    if (auto made = kv::MakeDirs(folder, 0755); !made) logger::Errorf("{}\n", made.error());
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) {
        logger::Errorf("Failed to read script folders: {}\n", ec.message());
        return {};
    }
    // The entries are collected first because removing files during a directory iteration leaves
    // it unspecified what the iterator still sees.
    std::vector<std::filesystem::path> old;
    for (const auto& entry : it) old.push_back(entry.path());
    for (const auto& p : old) {
        std::error_code ignored;  // a folder inside that is not empty stays
        std::filesystem::remove(p, ignored);
    }
    std::vector<std::string> paths;
    for (std::string_view name : names) {
        if (!detail::acceptedName(name)) {
            logger::Errorf("Skip the post script file with an invalid name [{}]\n", mask::ForLog(name));
            continue;
        }
        auto req = next();
        // No request means the time is up or the caller stopped, so the loop ends and keeps the
        // paths already saved; a failure of a single script only skips that script.
        if (!req) break;
        const std::string path = folder + "/" + std::string(name);
        auto resp = req->SetOutput(path).SetMaxBodySize(maxBytes).Get(std::string(kFilePath) +
                                                                      detail::queryEscape(name));
        if (!resp) {
            logger::Errorf("Failed to download post script file [{}]: {}\n",
                           mask::ForLog(name, mask::kMaxLogTextOfTwo),
                           mask::ForLog(resp.error().message, mask::kMaxLogTextOfTwo));
            continue;
        }
        if (resp->StatusCode() != 200) {
            logger::Errorf("Failed to download post script file [{}], unhandled status code: {}\n",
                           mask::ForLog(name), resp->StatusCode());
            continue;
        }
        // The mode is set explicitly since chmod, unlike file creation, is not narrowed by the
        // process umask.
        if (chmod(path.c_str(), 0755) != 0) {
            logger::Errorf("Failed to add execute permision for script file [{}]: {}\n", mask::ForLog(name),
                           kv::ErrnoText(errno));
            continue;
        }
        paths.push_back(path);
    }
    return paths;
}

std::vector<std::string> PostConnectionScripts(const RequestMaker& newRequest, const std::string& folder,
                                               const Limits& limits) {
    using Clock = std::chrono::steady_clock;
    // A steady clock keeps the limit unaffected by changes to the system time.
    const auto deadline = Clock::now() + limits.total;
    bool ended = false;
    NextRequest next = [&]() -> std::optional<request::Request> {
        // Once a request was refused, ended stays set: the maker is not called again and the
        // warning is logged once.
        if (ended) return std::nullopt;
        // Each request gets only what is left of the total: 12 s into a limit of 30 s it is given
        // 18000 ms. Rounding up turns a remainder of 0.4 ms into 1 ms, so zero or less means the
        // deadline has really come.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        std::optional<request::Request> r;
        if (left.count() > 0) r = newRequest(left);
        if (!r) {
            ended = true;
            logger::Warnf("The post-connection scripts end: stopped, or their {} ms are used up\n",
                          limits.total.count());
        }
        return r;
    };
    std::vector<std::string> lines;
    std::size_t left = limits.maxScripts;
    for (const auto& option : FetchPostScriptOptions(next)) {
        // The flag changes only when a request is refused, so a local option, which needs none, is
        // still added after the deadline if no download has met it yet. After a refusal the
        // remaining options are dropped, local ones included.
        if (left == 0 || ended) {
            if (left == 0)
                logger::Errorf("Skip the post script options after the first {} scripts\n",
                               limits.maxScripts);
            break;
        }
        if (option.type == kTypeRemote) {
            for (auto& p : DownloadServerScript(next, option.scripts, folder, left, limits.maxScriptBytes))
                lines.push_back(std::move(p));
        } else if (option.type == kTypeLocal) {
            // Cannot wrap below zero, as the check at the top of the loop leaves when nothing is
            // left. An option of an unknown type costs nothing.
            --left;
            // With dir "/opt/x", path "./a.sh" and args "-v" the line is "cd /opt/x && ./a.sh -v";
            // empty args leave a trailing space.
            lines.push_back(option.dir.empty()
                                ? fmt::format("{} {}", option.path, option.args)
                                : fmt::format("cd {} && {} {}", option.dir, option.path, option.args));
        }
    }
    return lines;
}

}  // namespace script
