// A small scanner over JSON text that works on the bytes of the text itself.
//
// The frame codec must add and cut one member without touching any other byte (member order,
// spacing and escapes stay as written), which a parse-and-dump library cannot promise. Numbers
// are checked for their form only, so "1e999999" is as valid as "1".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/kv/error.h"

namespace jsontext {

// Deeper nesting than this is refused, so hostile input cannot exhaust memory or time.
inline constexpr std::size_t kMaxDepth = 512;

// Byte offsets into the scanned text: [begin, end).
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;

    std::string_view Of(std::string_view text) const { return text.substr(begin, end - begin); }
    bool operator==(const Span&) const = default;
};

struct Member {
    Span name;   // the name with its quotes
    Span value;  // the value, without blanks around it
};

// Whether an object may name a member more than once. JSON allows it, but readers disagree on
// which of the two counts (one takes the first, another the last), so a request that does it is
// refused rather than read two ways.
enum class Names { Any, Unique };

// True when the whole text is exactly one JSON value, optionally surrounded by blanks
// (space, tab, CR, LF). With Names::Unique, no object at any depth may name a member twice
// (names compared after their escapes are decoded).
bool Valid(std::string_view text, Names names = Names::Any);

// The member named by `path` in the top-level object; a dotted path ("profile.server") walks
// into nested objects. Names are compared after their escapes are decoded; the first of
// duplicated names wins. Nothing is found in a text that is not valid.
std::optional<Member> Find(std::string_view text, std::string_view path);

// The decoded value of the member at `path` when it is a JSON string.
std::optional<std::string> StringValue(std::string_view text, std::string_view path);

// Gives the top-level member `name` the value `rawJsonValue` (JSON text, written as given):
// its value bytes are replaced in place when it exists, else `"name":value` is added as the last
// member, just before the object's closing brace, after a comma unless the object is empty.
// Fails when the text is not a JSON object or the value is not valid JSON.
kv::Result<std::string> Set(std::string_view text, std::string_view name, std::string_view rawJsonValue);

// Cuts the top-level member `name` (the first when duplicated):
//  - after another member: from the comma before it to the end of its value;
//  - first of several: from just after "{" through the comma after its value;
//  - the only member: from just after "{" up to the next non-blank after its value.
// A text without the member comes back unchanged. Fails when the text is not a JSON object.
kv::Result<std::string> Remove(std::string_view text, std::string_view name);

// The JSON string literal of `s`, quotes included.
std::string Quote(std::string_view s);

}  // namespace jsontext
