/*
 * Turns JSON scenario text into routes, replies and tunnel settings, and then picks the reply for
 * each request. The parsing helpers return their own checks as failed results but let the JSON
 * library throw on a wrong type or missing member; ParseScenario and ParseTunnelSettings catch
 * those exceptions and return them as failures too. ScenarioState holds one parsed scenario
 * together with a counter for each route, and the counters are matched to routes by index, so
 * replacing the scenario also resets them. The choosing and replacing methods lock mu_, since both
 * the scenario and its counters change between requests.
 */
#include "tests/appliance/scenario.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "common/kv/base64.h"
#include "tests/appliance/http_message.h"

namespace appliance {
namespace {

using nlohmann::json;

kv::Result<std::string> DecodeBase64(const std::string& text) {
    auto decoded = kv::Base64Decode(text);
    if (!decoded) return kv::Fail("bodyBase64 is not Base64");
    return decoded;
}

// Refuses member names that are not listed, so a misspelled setting fails with its location
// instead of being silently ignored.
kv::Result<void> CheckMembers(const json& object, std::initializer_list<std::string_view> allowed,
                              std::string_view where) {
    if (!object.is_object()) return kv::Fail(fmt::format("{} must be an object", where));
    for (const auto& item : object.items()) {
        bool known = false;
        for (auto name : allowed) known = known || item.key() == name;
        if (!known) return kv::Fail(fmt::format("unknown member \"{}\" in {}", item.key(), where));
    }
    return {};
}

kv::Result<Reply> ParseReply(const json& j, std::string_view where) {
    if (auto ok = CheckMembers(j,
                               {"status", "headers", "body", "bodyText", "bodyBase64", "fillBytes", "gzip",
                                "chunkDelayMs", "fault", "delayMs"},
                               where);
        !ok) {
        return std::unexpected(ok.error());
    }
    Reply reply;
    // `value` falls back only when the member is absent; a member of the wrong type throws, which
    // the public parsers turn into a failure.
    reply.status = j.value("status", 200);
    if (reply.status < 100 || reply.status > 999) return kv::Fail(fmt::format("{}: bad status", where));
    bool hasContentType = false;
    if (j.contains("headers")) {
        const json& headers = j.at("headers");
        if (!headers.is_object()) return kv::Fail(fmt::format("{}: headers must be an object", where));
        for (const auto& item : headers.items()) {
            // A list gives the same header several times (several Set-Cookie lines).
            std::vector<std::string> values;
            if (item.value().is_array()) {
                for (const auto& v : item.value()) values.push_back(v.get<std::string>());
            } else {
                values.push_back(item.value().get<std::string>());
            }
            for (auto& v : values) {
                // A line break in a name or value would end the header early and start another
                // one, and a colon in a name would move the point where the value begins.
                if (v.find_first_of("\r\n") != std::string::npos ||
                    item.key().find_first_of("\r\n:") != std::string::npos) {
                    return kv::Fail(fmt::format("{}: header {} holds a line break", where, item.key()));
                }
                reply.headers.emplace_back(item.key(), std::move(v));
            }
            // Header names ignore case, so the key is lowered for this comparison only and is sent
            // as written. An empty list for Content-Type adds no header but still suppresses the
            // default one.
            std::string lower = item.key();
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            hasContentType = hasContentType || lower == "content-type";
        }
    }
    int bodies = static_cast<int>(j.contains("body")) + static_cast<int>(j.contains("bodyText")) +
                 static_cast<int>(j.contains("bodyBase64")) + static_cast<int>(j.contains("fillBytes"));
    // The bools add up to the number of body members given. None at all is allowed and leaves the
    // body empty with no default content type.
    if (bodies > 1)
        return kv::Fail(fmt::format("{}: give only one of body, bodyText, bodyBase64, fillBytes", where));
    std::string contentType;
    if (j.contains("body")) {
        // The JSON value is serialised again, so the spacing of the scenario text is lost and a
        // plain string is sent with its quotes. Use bodyText for raw text.
        reply.body = j.at("body").dump();
        contentType = "application/json";
    } else if (j.contains("bodyText")) {
        reply.body = j.at("bodyText").get<std::string>();
        contentType = "text/plain; charset=utf-8";
    } else if (j.contains("bodyBase64")) {
        auto decoded = DecodeBase64(j.at("bodyBase64").get<std::string>());
        if (!decoded) return kv::Fail(fmt::format("{}: {}", where, decoded.error().message));
        reply.body = std::move(*decoded);
        contentType = "application/octet-stream";
    } else if (j.contains("fillBytes")) {
        reply.fillBytes = j.at("fillBytes").get<long long>();
        // -1 is the one negative value accepted.
        if (*reply.fillBytes < -1) return kv::Fail(fmt::format("{}: fillBytes must be -1 or more", where));
        contentType = "application/octet-stream";
    }
    reply.gzip = j.value("gzip", false);
    // Packs the body once at parse time, so a failure shows up when the scenario is loaded. With
    // fillBytes there is no body here to pack, and only the flag and the header are set.
    if (reply.gzip && !reply.fillBytes) {
        auto packed = GzipText(reply.body);
        if (!packed) return kv::Fail(fmt::format("{}: {}", where, packed.error().message));
        reply.body = std::move(*packed);
    }
    if (reply.gzip) reply.headers.emplace_back("Content-Encoding", "gzip");
    reply.chunkDelayMs = j.value("chunkDelayMs", 0);
    if (reply.chunkDelayMs < 0) return kv::Fail(fmt::format("{}: chunkDelayMs must not be negative", where));
    // The type implied by the kind of body is added only when the scenario did not name one
    // itself.
    if (!hasContentType && !contentType.empty()) reply.headers.emplace_back("Content-Type", contentType);
    if (j.contains("fault")) {
        std::string fault = j.at("fault").get<std::string>();
        if (fault == "close") {
            reply.fault = Fault::kClose;
        } else if (fault == "stall") {
            reply.fault = Fault::kStall;
        } else if (fault != "none") {
            return kv::Fail(fmt::format("{}: unknown fault \"{}\"", where, fault));
        }
    }
    reply.delayMs = j.value("delayMs", 0);
    if (reply.delayMs < 0) return kv::Fail(fmt::format("{}: delayMs must not be negative", where));
    return reply;
}

// The position is built into `where`, so an error deep inside a list reads like
// routes[2].replies[0]: bad status.
kv::Result<std::vector<Route>> ParseRoutes(const json& list, std::string_view where) {
    if (!list.is_array()) return kv::Fail(fmt::format("{} must be a list", where));
    std::vector<Route> routes;
    for (size_t i = 0; i < list.size(); ++i) {
        std::string at = fmt::format("{}[{}]", where, i);
        const json& r = list[i];
        if (auto ok = CheckMembers(
                r,
                {"method", "path", "query", "form", "replies", "reply", "repeatLast", "cycle", "requireClientCert"},
                at);
            !ok) {
            return std::unexpected(ok.error());
        }
        Route route;
        route.method = r.value("method", std::string());
        // The path is the one required member: `at` throws when it is missing, and the caller
        // reports that.
        route.path = r.at("path").get<std::string>();
        // Left unset, the query matches anything; set to an empty text, it matches only requests
        // without a query.
        if (r.contains("query")) route.query = r.at("query").get<std::string>();
        if (r.contains("form")) {
            const json& form = r.at("form");
            if (!form.is_object()) return kv::Fail(fmt::format("{}.form must be an object", at));
            // Engages the optional even for an empty object, so "form": {} is kept as a condition
            // with no fields, which every body meets.
            route.form.emplace();
            for (const auto& [name, value] : form.items()) {
                if (!value.is_string()) return kv::Fail(fmt::format("{}.form.{} must be a text", at, name));
                route.form->emplace_back(name, value.get<std::string>());
            }
        }
        // Equal means both or neither were given, and either is an error.
        if (r.contains("reply") == r.contains("replies")) {
            return kv::Fail(fmt::format("{}: give exactly one of reply, replies", at));
        }
        if (r.contains("reply")) {
            auto reply = ParseReply(r.at("reply"), at + ".reply");
            if (!reply) return std::unexpected(reply.error());
            route.replies.push_back(std::move(*reply));
        } else {
            const json& replies = r.at("replies");
            // An empty list is refused because chooseFrom takes the last reply and computes n %
            // count, both of which need at least one.
            if (!replies.is_array() || replies.empty())
                return kv::Fail(fmt::format("{}: replies must be a non-empty list", at));
            for (size_t k = 0; k < replies.size(); ++k) {
                auto reply = ParseReply(replies[k], fmt::format("{}.replies[{}]", at, k));
                if (!reply) return std::unexpected(reply.error());
                route.replies.push_back(std::move(*reply));
            }
        }
        // cycle takes precedence: when it is true, repeatLast is not looked at. With neither
        // member given, afterLast keeps its initial value.
        if (r.value("cycle", false)) {
            route.afterLast = AfterLast::kCycle;
        } else if (!r.value("repeatLast", true)) {
            route.afterLast = AfterLast::kDefault;
        }
        route.requireClientCert = r.value("requireClientCert", false);
        routes.push_back(std::move(route));
    }
    return routes;
}

kv::Result<TunnelSettings> ParseTunnel(const json& j) {
    if (auto ok = CheckMembers(
            j, {"fault", "dropAfterMs", "times", "sessionId", "lcpRejects", "sendCcp", "clientIpv4"},
            "tunnel");
        !ok) {
        return std::unexpected(ok.error());
    }
    TunnelSettings t;
    std::string fault = j.value("fault", std::string("none"));
    if (fault == "silent") {
        t.fault = TunnelFault::kSilent;
    } else if (fault == "forbidden") {
        t.fault = TunnelFault::kForbidden;
    } else if (fault == "closeDuringNegotiation") {
        t.fault = TunnelFault::kCloseDuringNegotiation;
    } else if (fault != "none") {
        return kv::Fail(fmt::format("tunnel: unknown fault \"{}\"", fault));
    }
    t.dropAfterMs = j.value("dropAfterMs", 0);
    t.times = j.value("times", -1);
    t.lcpRejects = j.value("lcpRejects", 0);
    t.sendCcp = j.value("sendCcp", false);
    // times may be -1, its default, which ChooseTunnel treats as no limit.
    if (t.dropAfterMs < 0 || t.lcpRejects < 0 || t.times < -1)
        return kv::Fail("tunnel: dropAfterMs, lcpRejects and times must not be negative");
    // Kept as text; its form as an address is not checked at this point.
    if (j.contains("clientIpv4")) t.clientIpv4 = j.at("clientIpv4").get<std::string>();
    if (j.contains("sessionId")) {
        auto decoded = DecodeBase64(j.at("sessionId").get<std::string>());
        if (!decoded) return kv::Fail("tunnel: sessionId is not Base64");
        t.session = std::move(*decoded);
    }
    return t;
}

}  // namespace

kv::Result<TunnelSettings> ParseTunnelSettings(std::string_view text) {
    try {
        // json::parse throws on broken syntax, so it has to be inside the try along with the
        // member reads.
        return ParseTunnel(json::parse(text));
    } catch (const std::exception& e) {
        return kv::Fail(fmt::format("bad tunnel settings: {}", e.what()));
    }
}

kv::Result<Scenario> ParseScenario(std::string_view text) {
    try {
        json j = json::parse(text);
        if (auto ok = CheckMembers(j, {"routes", "default", "requireClientCert", "issuerRoutes", "tunnel"},
                                   "scenario");
            !ok) {
            return std::unexpected(ok.error());
        }
        Scenario scenario;
        // In place before "default" is read, so a scenario without one answers unmatched requests
        // with 404. A given "default" replaces this reply entirely: {"body": 1} has status 200,
        // not 404.
        scenario.defaultReply.status = 404;
        scenario.defaultReply.body = "not found";
        scenario.defaultReply.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
        if (j.contains("routes")) {
            auto routes = ParseRoutes(j.at("routes"), "routes");
            if (!routes) return std::unexpected(routes.error());
            scenario.routes = std::move(*routes);
        }
        if (j.contains("issuerRoutes")) {
            auto routes = ParseRoutes(j.at("issuerRoutes"), "issuerRoutes");
            if (!routes) return std::unexpected(routes.error());
            scenario.issuerRoutes = std::move(*routes);
        }
        if (j.contains("default")) {
            auto reply = ParseReply(j.at("default"), "default");
            if (!reply) return std::unexpected(reply.error());
            scenario.defaultReply = std::move(*reply);
        }
        if (j.contains("tunnel")) {
            auto tunnel = ParseTunnel(j.at("tunnel"));
            if (!tunnel) return std::unexpected(tunnel.error());
            scenario.tunnel = std::move(*tunnel);
        }
        scenario.requireClientCert = j.value("requireClientCert", false);
        return scenario;
    } catch (const std::exception& e) {
        return kv::Fail(fmt::format("bad scenario: {}", e.what()));
    }
}

void ScenarioState::Replace(Scenario scenario) {
    std::lock_guard lock(mu_);
    scenario_ = std::move(scenario);
    // Must follow the assignment, because the counter lists take their sizes from the new
    // scenario's routes.
    ResetCounters();
}

// Takes no lock itself, as Replace calls it with mu_ already held.
void ScenarioState::ResetCounters() {
    tunnelCount_ = 0;
    counters_.assign(scenario_.routes.size(), 0);
    issuerCounters_.assign(scenario_.issuerRoutes.size(), 0);
}

bool ScenarioState::RequireClientCertGlobally() const {
    std::lock_guard lock(mu_);
    return scenario_.requireClientCert;
}

TunnelSettings ScenarioState::ChooseTunnel() {
    std::lock_guard lock(mu_);
    // Works on a copy, so clearing the fault below leaves the stored settings intact for a later
    // reset of the count.
    TunnelSettings t = scenario_.tunnel;
    // With times 2, the calls that see counts 0 and 1 keep the fault and the third gets a working
    // tunnel. With 0 the fault never applies; with -1 it always does. Other settings such as
    // lcpRejects are kept either way.
    if (t.times >= 0 && tunnelCount_ >= t.times) {
        t.fault = TunnelFault::kNone;
        t.dropAfterMs = 0;
    }
    ++tunnelCount_;
    return t;
}

// Restarts the count so the new settings get their full number of times. The route counters are
// left alone, so replies already used up stay used.
void ScenarioState::ReplaceTunnel(TunnelSettings tunnel) {
    std::lock_guard lock(mu_);
    scenario_.tunnel = std::move(tunnel);
    tunnelCount_ = 0;
}

namespace {

// Returns -1 for anything that is not a hex digit, which the caller uses to recognise a broken
// escape.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes form text, so "a+b%21" becomes "a b!". A percent sign without two hex digits after it is
// copied as it is rather than refused.
std::string unescapeFormText(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
            out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
            // Skips the two digits; the loop's own step skips the percent sign.
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Each wanted pair must occur in the body with the same name and value. Order and additional
// fields do not matter, and one field in the body can satisfy two equal wants.
bool formHolds(const std::vector<std::pair<std::string, std::string>>& want, std::string_view body) {
    auto got = DecodeForm(body);
    for (const auto& field : want) {
        bool found = false;
        for (const auto& g : got)
            if (g == field) found = true;
        if (!found) return false;
    }
    return true;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> DecodeForm(std::string_view body) {
    std::vector<std::pair<std::string, std::string>> fields;
    while (!body.empty()) {
        size_t amp = body.find('&');
        // Without an ampersand, amp is npos and substr takes the whole rest; the next line then
        // empties body, which ends the loop.
        std::string_view part = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
        // Skips the empty parts left by "&&" or a trailing "&".
        if (part.empty()) continue;
        size_t eq = part.find('=');
        std::string name = unescapeFormText(part.substr(0, eq));
        // A part without "=" is a name with an empty value, so "a=1&b" gives (a, 1) and (b, "").
        // Splitting happens before unescaping, so %26 and %3D stay part of the text.
        std::string value = eq == std::string_view::npos ? std::string() : unescapeFormText(part.substr(eq + 1));
        fields.emplace_back(std::move(name), std::move(value));
    }
    return fields;
}

// The first route in list order that meets all its conditions wins, so specific routes must stand
// before general ones. Both callers hold mu_, which protects the counters changed here. `counters`
// must have one entry for each route.
Pick ScenarioState::chooseFrom(const std::vector<Route>& routes, std::vector<size_t>& counters,
                               std::string_view method, std::string_view path, std::string_view query,
                               std::string_view body) {
    for (size_t i = 0; i < routes.size(); ++i) {
        const Route& route = routes[i];
        // An empty method and "*" both match any method.
        if (!route.method.empty() && route.method != "*" && route.method != method) continue;
        if (route.path != path) continue;
        if (route.query && *route.query != query) continue;
        if (route.form && !formHolds(*route.form, body)) continue;
        // Counts only requests that reached this route; n is the number that came before this one.
        size_t n = counters[i]++;
        size_t count = route.replies.size();
        Pick pick;
        pick.matched = true;
        pick.requireClientCert = route.requireClientCert;
        if (n < count) {
            pick.reply = route.replies[n];
        } else if (route.afterLast == AfterLast::kCycle) {
            // With two replies, the fourth request has n = 3 and gets reply 3 % 2 = 1, the second
            // one.
            pick.reply = route.replies[n % count];
        } else if (route.afterLast == AfterLast::kRepeatLast) {
            pick.reply = route.replies.back();
        } else {
            // A used-up route gives the default reply and reports no match, but it still ends the
            // search, so later routes for the same path are not tried. Its client certificate
            // setting is kept in the pick.
            pick.matched = false;
            pick.reply = scenario_.defaultReply;
        }
        return pick;
    }
    Pick pick;
    pick.reply = scenario_.defaultReply;
    return pick;
}

Pick ScenarioState::Choose(std::string_view method, std::string_view path, std::string_view query,
                           std::string_view body) {
    std::lock_guard lock(mu_);
    return chooseFrom(scenario_.routes, counters_, method, path, query, body);
}

Pick ScenarioState::ChooseIssuer(std::string_view method, std::string_view path, std::string_view query) {
    std::lock_guard lock(mu_);
    // Issuer routes have counters of their own and are matched against an empty body, so a route
    // that wants form fields does not match here.
    return chooseFrom(scenario_.issuerRoutes, issuerCounters_, method, path, query, {});
}

}  // namespace appliance
