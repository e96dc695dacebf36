/*
 * Pins the scanner's results on small texts. Edits are compared byte for byte, so a moved blank or
 * a reordered member fails the test. Set and Remove are tested alone and then as a pair, where
 * cutting the added member must restore the text. The tests share only the helper that builds
 * nested brackets, so they can run in whatever order.
 */
#include "common/jsontext/jsontext.h"

#include <gtest/gtest.h>

#include <string>

namespace jsontext {
namespace {

// nested(3) gives [[[]]]. Repeated braces would not be valid, as an object needs member names.
std::string nested(std::size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonTextValid, AcceptsAndRefuses) {
    // The text is a std::string because the last case holds a NUL byte: its length of 5 covers
    // both quotes, a, NUL and b, where a C string would stop after the a.
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"{}", true},
        {" \t\r\n{ } \n", true},
        {"[]", true},
        {"0", true},
        {"-0.5e-3", true},
        {"1e999999", true},
        {"-12.0E+999999999999", true},
        {"\"\"", true},
        {"true", true},
        {"null", true},
        {R"({"a":[1,{"b":null},"x"],"c":{}})", true},
        {R"({"s":"\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00"})", true},
        {"\"caf\xC3\xA9\"", true},
        {"", false},
        {"   ", false},
        {"{} {}", false},
        {"{}x", false},
        {"\v{}", false},  // vertical tab is not a blank
        {"01", false},
        {"1.", false},
        {".5", false},
        {"1e", false},
        {"+1", false},
        {"-", false},
        {"tru", false},
        {"nul", false},
        {"NaN", false},
        {"\"a\tb\"", false},  // raw control character
        {"\"\\x\"", false},
        {"\"\\u12G4\"", false},
        {"\"\\u12\"", false},
        {"\"abc", false},
        {"{\"a\"}", false},
        {"{\"a\":}", false},
        {"{a:1}", false},
        {"{\"a\":1,}", false},
        {"[1,]", false},
        {"[1 2]", false},
        {"[1}", false},
        {"{\"a\":1]", false},
        {"[", false},
        {"{\"a\":[1,2}", false},
        {std::string("\"a\0b\"", 5), false},
    };
    for (const auto& c : cases) EXPECT_EQ(Valid(c.text), c.valid) << c.text;
}

// Tests both sides of the limit: 512 levels pass and 513 fail, so a bound that is off by one is
// caught.
TEST(JsonTextValid, CapsNestingWithoutRecursion) {
    EXPECT_TRUE(Valid(nested(kMaxDepth)));
    EXPECT_FALSE(Valid(nested(kMaxDepth + 1)));
    // Objects fall under the same limit as arrays. The 1 in the innermost object opens no level,
    // so 512 objects around it still pass.
    std::string objects;
    for (std::size_t i = 0; i < kMaxDepth; ++i) objects += "{\"a\":";
    objects += "1" + std::string(kMaxDepth, '}');
    EXPECT_TRUE(Valid(objects));
    // Far deeper than any stack would survive if the scanner recursed.
    EXPECT_FALSE(Valid(std::string(1'000'000, '[')));
    // The brackets balance here, so only the depth can be the ground for refusal.
    EXPECT_FALSE(Valid(nested(1'000'000)));
}

TEST(JsonTextFind, LocatesMembersByDecodedNameAndPath) {
    const std::string text =
        R"( { "a" : 1 , "x\u002ey":"dotted", "profile": {"server" : "h\u00e9", "port":443},)"
        R"( "a":2, "list":[{"server":1}], "esc\"q": true } )";
    auto a = Find(text, "a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->name.Of(text), "\"a\"");
    EXPECT_EQ(a->value.Of(text), "1");  // the first of duplicated names

    auto server = Find(text, "profile.server");
    ASSERT_TRUE(server);
    EXPECT_EQ(server->value.Of(text), R"("h\u00e9")");
    EXPECT_EQ(StringValue(text, "profile.server"), "h\xC3\xA9");
    EXPECT_EQ(Find(text, "profile")->value.Of(text), R"({"server" : "h\u00e9", "port":443})");
    EXPECT_EQ(Find(text, "esc\"q")->value.Of(text), "true");

    EXPECT_FALSE(Find(text, "profile.missing"));
    EXPECT_FALSE(Find(text, "a.b"));          // 1 is not an object
    EXPECT_FALSE(Find(text, "list.server"));  // arrays are not walked into
    EXPECT_FALSE(Find(text, "server"));       // nested members are not top-level
    EXPECT_FALSE(Find(text, "x.y"));          // a dot in a name cannot be reached by a path
    EXPECT_FALSE(StringValue(text, "a"));     // not a string
    EXPECT_FALSE(Find("[1]", "a"));
    // The member a is complete before the fault, yet it is not found, because the whole text must
    // be valid first.
    EXPECT_FALSE(Find(R"({"a":1} x)", "a"));  // invalid text finds nothing
    EXPECT_FALSE(Find(R"({"a":1,)", "a"));
}

TEST(JsonTextStringValue, DecodesEscapes) {
    const std::string text = R"({"s":"q\"b\\s\/\b\f\n\r\t\u0041\u00e9\u20ac\ud83d\ude00\ud800x"})";
    EXPECT_EQ(StringValue(text, "s"), "q\"b\\s/\b\f\n\r\tA\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBDx");
}

TEST(JsonTextQuote, EscapesAndRoundTrips) {
    EXPECT_EQ(Quote("a\"b\\c\n\x01\x1f/\xC3\xA9"), R"("a\"b\\c\n\u0001\u001f/)"
                                                   "\xC3\xA9\"");
    std::string all;
    // Bytes 1 to 255 in a row are not valid UTF-8, so the round trip also shows that high bytes
    // pass through unchanged.
    for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
    std::string text = "{\"v\":" + Quote(all) + "}";
    ASSERT_TRUE(Valid(text));
    EXPECT_EQ(StringValue(text, "v"), all);
}

TEST(JsonTextSet, ReplacesInPlaceOrAppendsLast) {
    struct Case {
        const char* text;
        const char* name;
        const char* value;
        const char* want;
    };
    // The member lands directly before the closing brace, so blanks already there end up in front
    // of its comma. An s nested inside a does not count, so a new one is added at the top level.
    const Case cases[] = {
        {"{}", "s", "1", R"({"s":1})"},
        {"{ \n }", "s", "1", "{ \n \"s\":1}"},
        {R"({"a":1})", "s", R"("x")", R"({"a":1,"s":"x"})"},
        {"{\n  \"a\": 1\n}\n", "s", "[]", "{\n  \"a\": 1\n,\"s\":[]}\n"},
        {R"({"a":{"s":1}})", "s", "2", R"({"a":{"s":1},"s":2})"},
        {R"({"s" : 1 , "a":2})", "s", R"({"k":true})", R"({"s" : {"k":true} , "a":2})"},
        {R"({"s":1,"s":2})", "s", "3", R"({"s":3,"s":2})"},
        {R"({"a":1})", "q\"", "0", R"({"a":1,"q\"":0})"},
    };
    for (const auto& c : cases) {
        auto got = Set(c.text, c.name, c.value);
        ASSERT_TRUE(got) << c.text;
        EXPECT_EQ(*got, c.want) << c.text;
    }
    for (const char* bad : {"[]", "1", "", "{", R"({"a":1}x)"}) EXPECT_FALSE(Set(bad, "s", "1")) << bad;
    // Written in unchecked, 1,2 would give {"s":1,2}, which is not valid JSON.
    EXPECT_FALSE(Set("{}", "s", "1,2"));
}

TEST(JsonTextRemove, CutsByPosition) {
    struct Case {
        const char* text;
        const char* want;
    };
    // In the case with [1,{}] the cut runs from the comma through the ], so the blank before the
    // comma and the blank and line break after the value remain side by side.
    const Case cases[] = {
        // the only member: from after "{" to the closing brace
        {R"({"s":"x"})", "{}"},
        {"{ \n \"s\" : \"x\" \n }", "{}"},
        // the first of several: through its comma, blanks after the comma stay
        {R"({"s":"x","a":1})", R"({"a":1})"},
        {"{ \"s\":\"x\" , \n \"a\":1}", "{ \n \"a\":1}"},
        // after a member: from the comma before it to the end of its value
        {R"({"a":1,"s":"x"})", R"({"a":1})"},
        {"{\n  \"a\": 1\n,\"s\":\"x\"}", "{\n  \"a\": 1\n}"},
        {"{\"a\":1 , \n \"s\" : [1,{}] \n}", "{\"a\":1  \n}"},
        {R"({"a":1,"s":"x","b":2})", R"({"a":1,"b":2})"},
        // first match only, escaped names match, nested members are not touched
        {R"({"a":1,"s":1,"s":2})", R"({"a":1,"s":2})"},
        {R"({"\u0073":1,"a":2})", R"({"a":2})"},
        {R"({"a":{"s":1}})", R"({"a":{"s":1}})"},
        {"  {}  ", "  {}  "},
    };
    for (const auto& c : cases) {
        auto got = Remove(c.text, "s");
        ASSERT_TRUE(got) << c.text;
        EXPECT_EQ(*got, c.want) << c.text;
    }
    for (const char* bad : {"[]", "\"s\"", "", R"({"s":1)"}) EXPECT_FALSE(Remove(bad, "s")) << bad;
}

TEST(JsonTextRemove, UndoesSetForTextsWithoutTheMember) {
    // Set adds a comma and the member, and Remove cuts from that comma to the value's end, so both
    // cover the same bytes. The brace inside the string must not be taken for the object's end.
    for (const char* text : {"{}", R"({"a":1})", "{\n\t\"a\": [1, 2],\n\t\"b\": {\"c\": null}\n}",
                             " {\"a\":\"}\"}\n", R"({"a":1,"a":2})"}) {
        auto set = Set(text, "signature", R"("ff")");
        ASSERT_TRUE(set);
        EXPECT_EQ(Remove(*set, "signature"), text);
    }
}

TEST(JsonTextValid, UniqueNamesRefusesARepeatedMemberAtAnyDepth) {
    struct Case {
        std::string text;
        bool unique;
    };
    // Names are compared exactly, so case and blanks count. In the p and q case the inner q
    // belongs to an object already closed and must not clash with the outer q.
    const Case cases[] = {
        {R"({"tag":0,"tag":16})", false},
        {R"({"tag":0,"x":1,"tag":0})", false},
        {R"({"a":{"b":1,"b":2}})", false},
        {R"({"a":[{"b":1},{"c":[{"d":1,"d":1}]}]})", false},
        {R"({"tag":1,"\u0074ag":2})", false},  // the same name once escaped
        {R"({"a":{"a":1},"b":{"a":2}})", true},  // one name in different objects
        {R"([{"a":1},{"a":2}])", true},
        {R"({"a":1,"A":2,"a ":3})", true},
        {R"({"p":{"q":{}},"q":{"p":{}}})", true},
    };
    for (const auto& c : cases) {
        // The default mode must accept the same text, so a refusal below can only come from the
        // repeated name.
        EXPECT_TRUE(Valid(c.text)) << c.text;
        EXPECT_EQ(Valid(c.text, Names::Unique), c.unique) << c.text;
    }
    // Syntax is still checked, and the depth limit still holds.
    EXPECT_FALSE(Valid(R"({"a":1,})", Names::Unique));
    EXPECT_FALSE(Valid(nested(kMaxDepth + 1, '[', ']'), Names::Unique));
    std::string deep;
    // Each of the 511 objects holds one member a, so the name repeats without a clash.
    for (std::size_t k = 0; k < kMaxDepth - 1; ++k) deep += R"({"a":)";
    deep += "1" + std::string(kMaxDepth - 1, '}');
    EXPECT_TRUE(Valid(deep, Names::Unique));
}

}  // namespace
}  // namespace jsontext
