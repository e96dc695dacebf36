/*
 * Checks how JSON text becomes C++ records, using one nested pair of them. decodeOuter parses the
 * text and hands the value to DecodeRecord, whose callback names each member with its target
 * field; nested records and list elements go through decodeInner. The tests compare the filled
 * record or the exact error message. Others call Parse, TooDeepAt, TextMember and DecodeList
 * directly for nesting depth, error positions and null or malformed input.
 */
#include "common/jsontext/members.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace jsontext {
namespace {

struct Inner {
    std::string s;
};
struct Outer {
    std::string text = "kept";
    bool flag = false;
    std::int64_t big = 0;
    // Eight bits wide, so the same Int call that fills the 64-bit big must take 255 here and
    // refuse 256 and -1.
    std::uint8_t small = 7;
    double number = 0;
    std::optional<Inner> inner;
    std::vector<Inner> list;
};

kv::Result<Inner> decodeInner(const Json& j) {
    return DecodeRecord<Inner>(j, "Inner", [](Members& m, Inner& in) { m.Text("s", in.s); });
}

kv::Result<Outer> decodeOuter(std::string_view text) {
    auto j = Parse(text);
    if (!j) return std::unexpected(j.error());
    return DecodeRecord<Outer>(*j, "Outer", [](Members& m, Outer& o) {
        // The order of these calls decides which mismatch is reported when there are several,
        // since the first one met is kept.
        m.Text("text", o.text)
            .Bool("flag", o.flag)
            .Int("big", o.big)
            .Int("small", o.small)
            .Number("number", o.number)
            .Record("inner", o.inner, decodeInner)
            .List("list", o.list, decodeInner);
    });
}

TEST(JsonMembers, ReadsEveryKindAndLeavesAbsentAndNullMembers) {
    auto o = decodeOuter(R"({"text":null,"flag":true,"big":-9007199254740993,"small":255,"number":1.5,
                            "inner":{"s":"x","other":1},"list":[{"s":"a"},null,{"s":"b"}],"unknown":[1]})");
    ASSERT_TRUE(o) << o.error().message;
    EXPECT_EQ(o->text, "kept");  // a null member leaves the field as it is
    EXPECT_TRUE(o->flag);
    // -(2^53 + 1) has no exact double, so the value survives only if integers are not read through
    // floating point.
    EXPECT_EQ(o->big, -9007199254740993LL);
    EXPECT_EQ(o->small, 255);
    EXPECT_EQ(o->number, 1.5);
    ASSERT_TRUE(o->inner);
    EXPECT_EQ(o->inner->s, "x");
    // The null element keeps its place as an Inner, so the list has three entries and "b" sits at
    // index 2.
    ASSERT_EQ(o->list.size(), 3u);
    EXPECT_EQ(o->list[2].s, "b");

    // A null document decodes like an object without members: a record of defaults, not an error.
    auto empty = decodeOuter("null");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->text, "kept");
    EXPECT_FALSE(empty->inner);
}

TEST(JsonMembers, TheFirstMismatchIsTheErrorAndNeverShowsTheValue) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Types are strict: 1.0 is no integer and "1" no number. 18446744073709551615 is 2^64 - 1,
    // past the signed 64-bit maximum, and is refused instead of wrapping. The cut text has 21
    // bytes, so its error lies at byte 22, one past the end.
    const Case cases[] = {
        {R"({"text":1})", "json: cannot unmarshal number into field 'text' of type string"},
        {R"({"flag":"secret-value"})", "json: cannot unmarshal string into field 'flag' of type bool"},
        {R"({"small":256})", "json: cannot unmarshal number into field 'small' of type integer"},
        {R"({"small":-1})", "json: cannot unmarshal number into field 'small' of type integer"},
        {R"({"big":1.0})", "json: cannot unmarshal number into field 'big' of type integer"},
        {R"({"big":18446744073709551615})", "json: cannot unmarshal number into field 'big' of type integer"},
        {R"({"number":"1"})", "json: cannot unmarshal string into field 'number' of type number"},
        {R"({"inner":[]})", "json: cannot unmarshal array into Inner"},
        {R"({"list":{}})", "json: cannot unmarshal object into field 'list' of type list"},
        {R"({"list":[{"s":"a"},{"s":2}]})", "json: cannot unmarshal number into field 's' of type string"},
        // the first in the record's reading order, whatever the order in the text
        {R"({"list":[{"s":2}],"text":3})", "json: cannot unmarshal number into field 'text' of type string"},
        {R"(["x"])", "json: cannot unmarshal array into Outer"},
        {R"({"text":"secret-value)", "invalid JSON at byte 22"},
    };
    for (const auto& c : cases) {
        auto o = decodeOuter(c.text);
        ASSERT_FALSE(o) << c.text;
        EXPECT_EQ(o.error().message, c.error) << c.text;
        EXPECT_EQ(o.error().message.find("secret"), std::string::npos);
    }
    // The members after a mismatch are still read.
    auto j = Parse(R"({"flag":1,"text":"read"})");
    Outer o;
    // Uses Members without DecodeRecord to see the fields after a failure: flag holds a number and
    // sets the error, yet text is still filled.
    Members m(*j, "Outer");
    m.Bool("flag", o.flag).Text("text", o.text);
    EXPECT_TRUE(m.Error());
    EXPECT_EQ(o.text, "read");
}

// Text from outside is parsed to at most kMaxParseDepth levels of arrays and objects; deeper text is
// refused, however deep, before anything is built.
TEST(JsonParse, RefusesTextNestedPastTheBound) {
    auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    auto objects = [](std::size_t depth) {
        std::string s;
        for (std::size_t i = 0; i < depth; ++i) s += R"({"a":)";
        return s + "1" + std::string(depth, '}');
    };
    // The unary plus turns each lambda into a plain function pointer; without it the two closure
    // types could not share one braced list.
    for (auto nested : {+arrays, +objects}) {
        EXPECT_TRUE(Parse(nested(kMaxParseDepth)));
        EXPECT_TRUE(Parse<nlohmann::json>(nested(kMaxParseDepth)));
        for (std::size_t depth : {kMaxParseDepth + 1, std::size_t{100000}}) {
            auto ordered = Parse(nested(depth));
            ASSERT_FALSE(ordered) << depth;
            EXPECT_FALSE(Parse<nlohmann::json>(nested(depth))) << depth;
            // Positions count from 1. The bracket that opens level 65 is the last opening one in a
            // text nested exactly 65 deep: byte 65 for arrays, and 64 * 5 + 1 = 321 for objects,
            // whose levels take five bytes each. Deeper text must give the same position.
            EXPECT_EQ(TooDeepAt(nested(depth)), nested(kMaxParseDepth + 1).find_last_of("[{") + 1);
        }
    }
    EXPECT_EQ(Parse(arrays(kMaxParseDepth + 1)).error().message,
              "invalid JSON at byte 65: nested deeper than 64 levels");
    // Brackets in texts are no nesting, escaped quotes included.
    const std::string inText = R"(["\")" + std::string(200, '[') + R"(", {"[[[":"{{{"}])";
    EXPECT_EQ(TooDeepAt(inText), std::nullopt);
    auto parsed = Parse(inText);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ((*parsed)[0].get<std::string>().size(), 201u);
}

// A parse error names the byte position only: a text cut inside a secret, a number too large, a bad
// escape, a wrong word.
TEST(JsonParse, ErrorsNameThePositionNotTheText) {
    struct Case {
        const char* text;
        const char* error;
    };
    // The first text ends after 43 bytes, so its error is at byte 44; in the second, the q after
    // the backslash is byte 18. The overflowing number is reported without a position.
    const Case cases[] = {
        {R"({"clientPrivateKey":"c2VjcmV0LWtleS1ieXRlcw)", "invalid JSON at byte 44"},
        {R"({"key":"c2VjcmV0\q"})", "invalid JSON at byte 18"},
        {R"({"key":c2VjcmV0})", "invalid JSON at byte 8"},
        {R"({"key":1e99999})", "invalid JSON"},
    };
    for (const auto& c : cases) {
        for (const auto& message :
             {Parse(c.text).error().message, Parse<nlohmann::json>(c.text).error().message}) {
            EXPECT_EQ(message, c.error) << c.text;
            EXPECT_EQ(message.find("c2Vj"), std::string::npos);
            EXPECT_EQ(message.find("99999"), std::string::npos);
        }
    }
}

TEST(JsonMembers, TextMemberOfText) {
    EXPECT_EQ(TextMember(R"({"a":"x\u00e9","b":1})", "a"), "x\xC3\xA9");
    for (const char* text : {R"({"b":1})", R"({"a":1})", R"({"a":null})", "[]", "{", ""})
        EXPECT_EQ(TextMember(text, "a"), "") << text;
}

TEST(JsonMembers, DecodeListTakesNullAsEmptyAndStopsAtTheFirstBadElement) {
    auto none = DecodeList<Inner>(Json(nullptr), decodeInner);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(DecodeList<Inner>(Json::object(), decodeInner));
    EXPECT_FALSE(DecodeList<Inner>(*Parse(R"([{"s":"a"},{"s":1}])"), decodeInner));
}

}  // namespace
}  // namespace jsontext
