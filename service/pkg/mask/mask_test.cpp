/*
 * Pins down, to the byte, what the masking and log-cutting functions of mask return. Most tests
 * feed a JSON text or a C++ value in and compare the whole output, so they fix the order of
 * members, the spacing and the spelling of numbers as well as what is hidden. The rest cover input
 * that is refused, nesting past the parse bound, calls from several threads and the cutting of
 * long texts. The tests keep no state between them.
 */
#include "service/pkg/mask/mask.h"

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/jsontext/members.h"

namespace {

// One row of the table. The name becomes the end of the test's name, so it must be unique and hold
// only letters, digits and underscores.
struct Case {
    const char* name;
    const char* in;
    const char* out;
};

class MaskJsonCases : public ::testing::TestWithParam<Case> {};

TEST_P(MaskJsonCases, MasksAndEncodes) {
    auto got = mask::MaskJson(GetParam().in);
    // Ends the row on an error, since the next line reads a value that would not be there.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, GetParam().out);
}

// Strings are masked, other values are not: under code, 123456 stays but "123456" becomes eight
// asterisks. An empty string gets the same eight, so the mask does not tell the length. A masked
// name covers what is nested below it: in ObjectUnderMaskedName the strings of inner, list and z
// are hidden while 1, true and null stay. defaultMessage is masked in content, where totpBinded
// stands beside it, but kept in x. Names sort by byte value, so B comes before a, and é last.
INSTANTIATE_TEST_SUITE_P(
    Mask, MaskJsonCases,
    ::testing::Values(
        Case{"PasswordBesideUser", R"({"user":"bob","password":"s3cret"})",
             R"({"password":"********","user":"bob"})"},
        Case{"CodeNumberStaysCodeTextMasked", R"([{"code":123456},{"code":"123456"}])",
             R"([{"code":123456},{"code":"********"}])"},
        Case{"EmptyKey", R"({"key":""})", R"({"key":"********"})"},
        Case{
            "BindInfoDeep",
            R"({"data":[{"bindinfo":{"key":"K","label":"L","algorithm":"SHA1","period":30,"digitsLength":6}}]})",
            R"({"data":[{"bindinfo":{"algorithm":"********","digitsLength":6,"key":"********","label":"********","period":30}}]})"},
        Case{
            "ObjectUnderMaskedName",
            R"({"password":{"inner":"x","list":["a",1,true,null,{"z":"y"}]},"other":"kept"})",
            R"({"other":"kept","password":{"inner":"********","list":["********",1,true,null,{"z":"********"}]}})"},
        // The appliance spells it "logonId"; both spellings are masked, other cases are not.
        Case{"LogonIdBothSpellings", R"({"logonId":"a","logonid":"b","LogonId":"c"})",
             R"({"LogonId":"c","logonId":"********","logonid":"********"})"},
        Case{"BackupCodeAfterTotpBinding",
             R"({"state":511,"content":{"totpBinded":true,"defaultMessage":"code '1234'"},"x":{"defaultMessage":"m"}})",
             R"({"content":{"defaultMessage":"********","totpBinded":true},"state":511,"x":{"defaultMessage":"m"}})"},
        Case{"SortedMembers", R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
        Case{"ByteOrderOfNames", R"({"b":1,"B":2,"é":3,"a":4})", R"({"B":2,"a":4,"b":1,"é":3})"},
        Case{"AddedNames",
             R"({"oldPassword":"a","newPassword":"b","confirmation":"c","certPass":"d","certFile":"e",)"
             R"("tempProxyPassword":"f","clientPrivateKey":"g","passcode":"h","scratchCode":"i"})",
             R"({"certFile":"********","certPass":"********","clientPrivateKey":"********",)"
             R"("confirmation":"********","newPassword":"********","oldPassword":"********",)"
             R"("passcode":"********","scratchCode":"********","tempProxyPassword":"********"})"},
        Case{"WhitespaceRemoved", "{ \"a\" : [ 1 , 2 ] ,\n \"b\" : { } , \"c\" : [ ] }",
             R"({"a":[1,2],"b":{},"c":[]})"},
        Case{"Scalars", R"("text")", R"("text")"},
        Case{"EscapesKept", R"({"a":"line\nquote\"back\\slash\u0001"})",
             R"({"a":"line\nquote\"back\\slash\u0001"})"}),
    [](const auto& info) { return info.param.name; });

// Numbers go through a double and come back in its shortest form. 9007199254740993 is 2^53 + 1,
// which no double holds, so it becomes 9007199254740992; larger integers keep about 17 digits and
// are filled up with zeros. Exponents start at 1e21 and below 0.000001, and negative zero keeps
// its sign.
TEST(MaskNumbers, RewrittenFromDouble) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"1400", "1400"},
        {"1400.0", "1400"},
        {"1.5", "1.5"},
        {"-2.25", "-2.25"},
        {"0", "0"},
        {"-0.0", "-0"},
        {"0.5", "0.5"},
        {"1e20", "100000000000000000000"},
        {"0.000123", "0.000123"},
        {"0.1", "0.1"},
        {"1e2", "100"},
        {"9007199254740993", "9007199254740992"},
        {"18446744073709551615", "18446744073709552000"},
        {"123456789012345678901", "123456789012345680000"},
        {"1e21", "1e+21"},
        {"1.5e300", "1.5e+300"},
        {"0.000001", "0.000001"},
        {"0.0000001", "1e-7"},
        {"1.25e-10", "1.25e-10"},
        {"-9223372036854775808", "-9223372036854776000"},
    };
    for (const auto& [in, out] : cases) {
        auto got = mask::MaskJson("[" + in + "]");
        ASSERT_TRUE(got.has_value()) << in << ": " << got.error().message;
        EXPECT_EQ(*got, "[" + out + "]") << in;
    }
}

TEST(MaskErrors, NotJsonGivesErrorAndEmpty) {
    // Besides broken syntax, this refuses text after a complete value, single quotes, a trailing
    // comma and 1e999, which is valid JSON but too large for a double.
    for (const char* bad : {"", "not json", "{\"a\":", "{\"a\":1} x", "{'a':1}", "[1,]", "1e999"}) {
        auto got = mask::MaskJson(bad);
        EXPECT_FALSE(got.has_value()) << bad;
        EXPECT_EQ(got.value_or(""), "") << bad;
    }
}

// Text nested past the parse bound of outside JSON is logged as a placeholder, however deep; text
// within it is masked at every depth.
TEST(MaskDeep, TextPastTheParseBoundIsAPlaceholder) {
    // arrays(2) gives [["s"]]: no member name is involved, so nothing in it is masked.
    auto arrays = [](std::size_t depth) {
        return std::string(depth, '[') + "\"s\"" + std::string(depth, ']');
    };
    // objects(2) gives {"key":{"key":"s"}}: key is a masked name, so the innermost string must
    // come out hidden.
    auto objects = [](std::size_t depth) {
        std::string obj;
        for (std::size_t i = 0; i < depth; ++i) obj += "{\"key\":";
        return obj + "\"s\"" + std::string(depth, '}');
    };
    auto got = mask::MaskJson(arrays(jsontext::kMaxParseDepth));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, arrays(jsontext::kMaxParseDepth));
    got = mask::MaskJson(objects(jsontext::kMaxParseDepth));
    ASSERT_TRUE(got.has_value());
    // The text ends in one closing brace per level, and the masked string before them is 10 bytes
    // long: eight asterisks and two quotes.
    EXPECT_EQ(got->substr(got->size() - jsontext::kMaxParseDepth - 10, 10), "\"********\"");

    // Tries the first depth past the bound and one far beyond it. Both give a value, not an error,
    // so text that is too deep stays distinct from text that is not JSON.
    for (std::size_t depth : {jsontext::kMaxParseDepth + 1, std::size_t{200000}}) {
        for (const auto& text : {arrays(depth), objects(depth)}) {
            got = mask::MaskJson(text);
            ASSERT_TRUE(got.has_value()) << depth;
            EXPECT_EQ(*got, mask::kTooDeepText) << depth;
        }
    }
}

struct Login {
    std::string user;
    std::string password;
    int mtu;
};
// nlohmann finds this function by argument-dependent lookup, so it has to stay in the same
// namespace as Login.
void to_json(nlohmann::json& j, const Login& l) {
    j = {{"user", l.user}, {"password", l.password}, {"mtu", l.mtu}};
}

TEST(MaskValues, RecordsAndJsonValues) {
    auto got = mask::Mask(Login{"bob", "pw", 1400});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, R"({"mtu":1400,"password":"********","user":"bob"})");

    // ordered_json keeps z before code, yet the output is sorted, and 1.0 is written as 1 just as
    // in parsed text.
    nlohmann::ordered_json ordered{{"z", 1.0}, {"code", "1"}};
    got = mask::Mask(ordered);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, R"({"code":"********","z":1})");

    got = mask::Mask(std::map<std::string, std::string>{{"key", "k"}});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, R"({"key":"********"})");

    // JSON has no NaN. nlohmann's own dump would write null for it, whereas Mask reports an error.
    got = mask::Mask(nlohmann::json{{"a", std::numeric_limits<double>::quiet_NaN()}});
    EXPECT_FALSE(got.has_value());
}

TEST(MaskConcurrency, ConcurrentFirstCalls) {
    std::vector<std::jthread> threads;
    // Sized before the threads start, so each one writes its own element and the vector never
    // reallocates under them.
    std::vector<std::string> results(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { results[i] = mask::MaskJson(R"({"password":"x"})").value_or(""); });
    // Destroying a jthread joins it, so all results are written before the loop below reads them.
    threads.clear();
    for (const auto& r : results) EXPECT_EQ(r, R"({"password":"********"})");
}

}  // namespace

namespace {

// What a log line shows of a long text: as much of its start as the log shows in kMaxLogTextBytes
// bytes, never half a character, and its whole length; a text within the bound as it is.
TEST(MaskForLog, LongTextsAreCutWithTheirLength) {
    // The lengths 514 and 2053 written out below only hold for a bound of 2048 bytes (512 + 2 and
    // 2041 + 2 + 10); a new bound needs new texts there. The note comes on top of the bound.
    const std::size_t max = mask::kMaxLogTextBytes;
    const std::string note = " [... 5000 bytes in all]";
    EXPECT_EQ(mask::ForLog(std::string(max, 'a')), std::string(max, 'a'));
    EXPECT_EQ(mask::ForLog(std::string(5000, 'a')), std::string(max, 'a') + note);
    // A three-byte character across the bound is left out whole.
    std::string across = std::string(max - 1, 'a') + "\xe2\x82\xac" + std::string(5000 - max - 2, 'a');
    ASSERT_EQ(across.size(), 5000u);
    // The character starts at the last byte within the bound and ends two bytes past it, so the
    // cut falls back to max - 1.
    EXPECT_EQ(mask::ForLog(across), std::string(max - 1, 'a') + note);
    // The bound is on what the log shows: each escaped byte shows in four ("\x01"), a line feed in
    // two, so a text of controls keeps fewer of its bytes; a C1 control is kept or left out whole.
    const struct {
        // With 2048 bytes to show, 512 bytes of four fit, or 1024 line feeds. After one "a", 511
        // escaped bytes make 2045 and another would make 2049, so 511 stay. The C1 control takes
        // 2041 to 2049 and is dropped, though half of it would fit.
        std::string text;
        std::string want;
    } cuts[] = {
        {std::string(5000, '\x01'), std::string(max / 4, '\x01') + note},
        {std::string(5000, '\n'), std::string(max / 2, '\n') + note},
        {std::string(max / 4, '\x7f'), std::string(max / 4, '\x7f')},
        {"a" + std::string(max / 4 + 1, '\x7f'),
         "a" + std::string(max / 4 - 1, '\x7f') + " [... 514 bytes in all]"},
        {std::string(max - 7, 'a') + "\xc2\x9b" + std::string(10, 'a'),
         std::string(max - 7, 'a') + " [... 2053 bytes in all]"},
        {std::string(4000, '\xff'), std::string(max / 4, '\xff') + " [... 4000 bytes in all]"},
    };
    for (const auto& c : cuts) EXPECT_EQ(mask::ForLog(c.text), c.want) << c.text.size();
    // A JSON text is masked first, then cut.
    std::string json = R"({"password":"secret","v":")" + std::string(5000, 'v') + "\"}";
    std::string shown = mask::MaskForLog(json);
    EXPECT_EQ(shown.rfind(R"({"password":"********","v":"vvv)", 0), 0u) << shown.substr(0, 64);
    // The note gives the length of the masked text, not of the input: "secret" has six bytes and
    // its mask eight.
    const std::size_t whole = mask::MaskJson(json).value().size();
    EXPECT_EQ(shown.substr(max), " [... " + std::to_string(whole) + " bytes in all]");
    EXPECT_EQ(mask::MaskForLog("not json"), "");
}

}  // namespace
