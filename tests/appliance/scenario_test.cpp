/*
 * Checks the scenario parser and the reply picker without any sockets: the tests parse inline
 * JSON, and most then move the result into a ScenarioState and ask it for replies as a connection
 * would. The picker counts calls, so the order of expectations within a test matters; adding or
 * moving a call shifts the replies that follow it. Tests of bad input need just the parse result.
 */
#include "tests/appliance/scenario.h"

#include <gtest/gtest.h>

namespace appliance {
namespace {

// Takes one step in the matching route's sequence, so two calls with the same arguments may give
// different bodies.
std::string Body(ScenarioState& state, std::string_view method, std::string_view path,
                 std::string_view query = "") {
    return state.Choose(method, path, query).reply.body;
}

TEST(Scenario, SequencesCycleAndFallThrough) {
    auto scenario = ParseScenario(R"({
      "routes": [
        {"method": "GET", "path": "/seq", "replies": [{"bodyText": "a"}, {"bodyText": "b"}]},
        {"path": "/cycle", "replies": [{"bodyText": "1"}, {"bodyText": "2"}], "cycle": true},
        {"path": "/once", "reply": {"bodyText": "only"}, "repeatLast": false},
        {"path": "/q", "query": "duoEnable=True", "reply": {"bodyText": "duo"}},
        {"path": "/q", "reply": {"bodyText": "plain"}}
      ],
      "default": {"status": 418, "bodyText": "dflt"}})");
    ASSERT_TRUE(scenario) << scenario.error().message;
    ScenarioState state(std::move(*scenario));

    EXPECT_EQ(Body(state, "GET", "/seq"), "a");
    EXPECT_EQ(Body(state, "POST", "/seq"), "dflt");  // method must match
    // The unmatched POST left the route's counter alone, so this second GET gets "b"; the third
    // runs past the end and repeats the last reply.
    EXPECT_EQ(Body(state, "GET", "/seq"), "b");
    EXPECT_EQ(Body(state, "GET", "/seq"), "b");
    EXPECT_EQ(Body(state, "GET", "/seq/"), "dflt");  // path is exact
    // The route names no method, so PUT matches; with two replies, four calls go round the
    // sequence twice.
    for (const char* want : {"1", "2", "1", "2"}) EXPECT_EQ(Body(state, "PUT", "/cycle"), want);
    EXPECT_EQ(Body(state, "GET", "/once"), "only");
    // With repeatLast false a used-up route gives way to the default reply, and matched tells this
    // apart from a route that itself answers 418.
    Pick after = state.Choose("GET", "/once", "");
    EXPECT_EQ(after.reply.status, 418);
    EXPECT_FALSE(after.matched);
    // Both routes share a path and the one with a query comes first: it takes its exact query, and
    // other queries reach the plain route.
    EXPECT_EQ(Body(state, "GET", "/q", "duoEnable=True"), "duo");
    EXPECT_EQ(Body(state, "GET", "/q", ""), "plain");
    EXPECT_EQ(Body(state, "GET", "/q", "duoEnable=False"), "plain");

    // Replacing the scenario starts every sequence again.
    auto again =
        ParseScenario(R"({"routes": [{"path": "/seq", "replies": [{"bodyText": "x"}, {"bodyText": "y"}]}]})");
    ASSERT_TRUE(again);
    state.Replace(std::move(*again));
    // The old /seq had been called three times with GET; a count carried over would give "y" here.
    EXPECT_EQ(Body(state, "GET", "/seq"), "x");
    // This scenario has no "default" member, so the built-in 404 answers.
    Pick missing = state.Choose("GET", "/nothing", "");
    EXPECT_EQ(missing.reply.status, 404);
    EXPECT_EQ(missing.reply.body, "not found");
}

TEST(Scenario, ReplyBodiesHeadersAndFaults) {
    auto scenario = ParseScenario(R"({"requireClientCert": true, "routes": [
      {"path": "/json", "reply": {"headers": {"Set-Cookie": ["swap=1", "other=2"]}, "body": {"b": [1, true], "a": "x"}}},
      {"path": "/html", "reply": {"headers": {"content-type": "text/html"}, "bodyText": "<p>"}},
      {"path": "/bin", "reply": {"bodyBase64": "AAEC/w=="}},
      {"path": "/close", "requireClientCert": true, "reply": {"fault": "close", "delayMs": 5}},
      {"path": "/stall", "reply": {"status": 503, "fault": "stall"}}]})");
    ASSERT_TRUE(scenario) << scenario.error().message;
    ScenarioState state(std::move(*scenario));
    EXPECT_TRUE(state.RequireClientCertGlobally());

    Reply json = state.Choose("GET", "/json", "").reply;
    EXPECT_EQ(json.status, 200);
    // The object is written compactly with its keys sorted, so "a" precedes "b" although the
    // scenario has them the other way round.
    EXPECT_EQ(json.body, R"({"a":"x","b":[1,true]})");
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // An array gives one header per element, in order, and the JSON body adds its Content-Type
    // after them.
    EXPECT_EQ(
        json.headers,
        (Headers{{"Set-Cookie", "swap=1"}, {"Set-Cookie", "other=2"}, {"Content-Type", "application/json"}}));
    EXPECT_EQ(state.Choose("GET", "/html", "").reply.headers, (Headers{{"content-type", "text/html"}}));
    // The length is passed because the first byte is NUL, where a plain C string would end.
    EXPECT_EQ(state.Choose("GET", "/bin", "").reply.body, std::string("\x00\x01\x02\xff", 4));
    Pick close = state.Choose("GET", "/close", "");
    EXPECT_EQ(close.reply.fault, Fault::kClose);
    EXPECT_EQ(close.reply.delayMs, 5);
    EXPECT_TRUE(close.requireClientCert);
    EXPECT_EQ(state.Choose("GET", "/stall", "").reply.fault, Fault::kStall);
}

TEST(Scenario, RefusesBadFiles) {
    // The texts cover misspelt members, wrong JSON types, a route without path or reply, both
    // reply forms at once, an empty sequence, a status out of range, two bodies, and a line break
    // that would smuggle in a second header.
    const char* bad[] = {
        "not json",
        "[]",
        R"({"rotes": []})",
        R"({"routes": {}})",
        R"({"routes": [{"reply": {}}]})",
        R"({"routes": [{"path": "/a"}]})",
        R"({"routes": [{"path": "/a", "reply": {}, "replies": [{}]}]})",
        R"({"routes": [{"path": "/a", "replies": []}]})",
        R"({"routes": [{"path": "/a", "reply": {"stauts": 200}}]})",
        R"({"routes": [{"path": "/a", "reply": {"status": 42}}]})",
        R"({"routes": [{"path": "/a", "reply": {"status": "200"}}]})",
        R"({"routes": [{"path": "/a", "reply": {"fault": "explode"}}]})",
        R"({"routes": [{"path": "/a", "reply": {"body": {}, "bodyText": ""}}]})",
        R"({"routes": [{"path": "/a", "reply": {"bodyBase64": "***"}}]})",
        R"({"routes": [{"path": "/a", "reply": {"headers": {"X": "a\r\nInjected: 1"}}}]})",
        R"({"routes": [{"path": "/a", "reply": {"delayMs": -1}}]})",
    };
    for (const char* text : bad) EXPECT_FALSE(ParseScenario(text)) << text;
}

TEST(Scenario, TunnelSettings) {
    auto scenario =
        ParseScenario(R"({"tunnel": {"fault": "forbidden", "times": 2, "sessionId": "c2Vzcy0x"}})");
    ASSERT_TRUE(scenario) << scenario.error().message;
    EXPECT_EQ(scenario->tunnel.session, "sess-1");
    ScenarioState state(std::move(*scenario));
    // `times` is 2, so two calls carry the fault and the third gets kNone.
    for (TunnelFault want : {TunnelFault::kForbidden, TunnelFault::kForbidden, TunnelFault::kNone})
        EXPECT_EQ(state.ChooseTunnel().fault, want);

    for (const char* bad : {R"({"fault": "sometimes"})", R"({"dropAfter": 5})", R"({"sessionId": "%%%"})",
                            R"({"dropAfterMs": -1})", "[]"}) {
        EXPECT_FALSE(ParseTunnelSettings(bad)) << bad;
    }
}


TEST(Scenario, FormFieldsSelectTheRoute) {
    auto scenario = ParseScenario(R"({
      "routes": [
        {"method": "POST", "path": "/cgi-bin/otpLogin", "form": {"login": "true", "password": "a&b= c+\u00fc"},
         "reply": {"bodyText": "right"}},
        {"method": "POST", "path": "/cgi-bin/otpLogin", "reply": {"bodyText": "refused"}}
      ]})");
    ASSERT_TRUE(scenario) << scenario.error().message;
    ScenarioState state(std::move(*scenario));
    auto body = [&](std::string_view form) { return state.Choose("POST", "/cgi-bin/otpLogin", "", form).reply.body; };
    EXPECT_EQ(body("login=true&password=a%26b%3D+c%2B%C3%BC"), "right");
    // Field order, an extra field, %20 for the space and lower-case hex make no difference.
    EXPECT_EQ(body("password=a%26b%3D%20c%2b%c3%bc&x=1&login=true"), "right");
    // The bare & ends the password after "a", so the value differs and the second route answers.
    EXPECT_EQ(body("login=true&password=a&b= c+\xc3\xbc"), "refused");  // not escaped
    EXPECT_EQ(body("login=true"), "refused");
    EXPECT_EQ(body(""), "refused");

    // The empty piece between && is skipped, and broken escapes stay as they are.
    EXPECT_EQ(DecodeForm("a=1&&b&c=%zz%4"), (std::vector<std::pair<std::string, std::string>>{
                                                 {"a", "1"}, {"b", ""}, {"c", "%zz%4"}}));
    // Form values must be strings; a number is refused, not converted.
    EXPECT_FALSE(ParseScenario(R"({"routes": [{"path": "/x", "form": {"a": 1}, "reply": {}}]})"));
}

}  // namespace
}  // namespace appliance
