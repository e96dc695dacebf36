/*
 * Gives the state handlers their common tools: prompts that report a failed read, decoding of a
 * reply's content, and the JSON bodies of requests. Failures of decoding come back as null,
 * nullptr or an empty text, so that a handler can test for them without handling an error. Text
 * from outside passes through models::Printable before it reaches the terminal as an error or as a
 * content message.
 */
#include "common/kv/base64.h"
#include "cli/internal/kvstate/common.h"

#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "cli/internal/client/terminal.h"
#include "cli/internal/models/printable.h"
#include "cli/internal/utils/utils.h"

namespace kvstate::detail {

void PrintError(std::string_view text) {
    client::PrintFailure(fmt::format("Error: {}\n", models::Printable(text)));
}

std::string ContentMessage(std::string_view content) {
    // Empty text is not valid JSON, so it is decoded as null instead.
    auto m = models::DecodeMessage(content.empty() ? std::string_view("null") : content);
    if (!m || m->defaultMessage.empty()) return {};
    return models::Printable(cliutils::FormatMessage(m->defaultMessage, {m->messageValues}));
}

void ShowMessageLine(std::string_view content) {
    std::string msg = ContentMessage(content);
    if (!msg.empty()) client::Print(msg + "\n");
}

std::optional<std::string> AskWord(std::string_view prompt) {
    client::Print(prompt);
    auto w = client::ReadWord();
    if (!w) {
        PrintError(w.error().message);
        return std::nullopt;
    }
    return *w;
}

std::optional<std::string> AskSecret(std::string_view prompt) {
    auto w = client::ReadSecret(prompt);
    if (!w) {
        PrintError(w.error().message);
        return std::nullopt;
    }
    return *w;
}

Step EndOfInput() {
    CancelLogin();
    return Step::End();
}

bool IsLetter(std::string_view word, char c) {
    // Flipping bit 0x20 changes the case of an ASCII letter: 'A' is 0x41 and 'a' is 0x61. This
    // holds for letters alone, so `c` must be one.
    return word.size() == 1 && (word[0] == c || word[0] == static_cast<char>(c ^ 0x20));
}

std::optional<long long> ParseNumber(std::string_view word) {
    if (word.empty()) return std::nullopt;
    long long v = 0;
    const char* b = word.data();
    const char* e = b + word.size();
    // std::from_chars takes a minus sign but no plus, so the plus is skipped by hand: "+5" gives
    // 5.
    if (*b == '+') ++b;
    auto [p, ec] = std::from_chars(b, e, v);
    // The whole word must be used up: "12x" stops at the x and is refused, as are a lone "+" and a
    // number too large for long long.
    if (ec != std::errc() || p != e || b == e) return std::nullopt;
    return v;
}

models::Json ParseContent(std::string_view content) {
    if (content.empty()) return nullptr;
    auto j = models::ParseJson(content);
    return j ? *j : models::Json();
}

const models::Json* Member(const models::Json& j, const char* name) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(name);
    // The pointer leads into `j`, so the caller must keep that object alive and unchanged while
    // using it.
    return it == j.end() ? nullptr : &*it;
}

kv::Result<std::string> DecodeBase64(std::string_view text) {
    return kv::Base64Decode(text);
}

void OpenEncodedURL(const std::string& encoded) {
    auto url = DecodeBase64(encoded);
    if (!url) {
        PrintError(url.error().message);
        return;
    }
    if (auto r = cliutils::BrowserOpenURL(*url); !r) PrintError(r.error().message);
}

void PollWait() {
    std::this_thread::sleep_for(GetTimings().poll);
}

std::string ProfileBody(const models::VPNProfile& p) {
    models::Json body = models::Json::object();
    body["profile"] = models::ToJson(p);
    // With the replace handler, bytes that are not valid UTF-8 become replacement characters; the
    // default handler would throw.
    return body.dump(-1, ' ', false, models::Json::error_handler_t::replace);
}

std::string Quote(std::string_view s) {
    return models::Json(std::string(s)).dump(-1, ' ', false, models::Json::error_handler_t::replace);
}

}  // namespace kvstate::detail
