/*
 * Turns JSON text into a document and reads typed fields out of it, handing faults back as values
 * instead of exceptions. Parse checks the nesting before the library builds anything. Members then
 * fills the caller's variables one name at a time and keeps the first error, which the caller
 * checks after the reads.
 */
#include "common/jsontext/members.h"

#include <exception>

#include <fmt/format.h>

namespace jsontext {

// Counts both bracket kinds in one depth and leaves mismatched pairs to the parser. Given 65
// openers in a row, the one at index 64 exceeds the limit and the result is 65.
std::optional<std::size_t> TooDeepAt(std::string_view text) {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;  // the escaped byte, a quote included
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxParseDepth) return i + 1;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The check for a depth above zero keeps a stray closer from wrapping the unsigned
            // counter.
            --depth;
        }
    }
    return std::nullopt;
}

template <class J>
kv::Result<J> Parse(std::string_view text) {
    if (auto at = TooDeepAt(text))
        return kv::Fail(
            fmt::format("invalid JSON at byte {}: nested deeper than {} levels", *at, kMaxParseDepth));
    // parse_error derives from std::exception, so its handler must come first or the byte position
    // would be lost.
    try {
        return J::parse(text.begin(), text.end());
    } catch (const typename J::parse_error& e) {
        return kv::Fail(fmt::format("invalid JSON at byte {}", e.byte));
    } catch (const std::exception&) {
        // A number out of range: its message quotes the number.
        return kv::Fail("invalid JSON");
    }
}

// The template's body is visible only here, so a further document type needs its own line or its
// callers will not link.
template kv::Result<Json> Parse<Json>(std::string_view text);
template kv::Result<nlohmann::json> Parse<nlohmann::json>(std::string_view text);

// Keeps a pointer to obj, not a copy, so obj must outlive the reader.
Members::Members(const Json& obj, std::string_view record) {
    if (obj.is_object())
        obj_ = &obj;
    else if (!obj.is_null())
        error_ = kv::Error(fmt::format("json: cannot unmarshal {} into {}", obj.type_name(), record));
}

const Json* Members::Find(std::string_view name) const {
    if (obj_ == nullptr) return nullptr;
    auto it = obj_->find(name);
    if (it == obj_->end() || it->is_null()) return nullptr;
    return &*it;
}

Members& Members::Text(std::string_view name, std::string& out) {
    if (const Json* v = Find(name)) {
        if (v->is_string())
            out = v->get_ref<const std::string&>();
        else
            Mismatch(name, *v, "string");
    }
    return *this;
}

Members& Members::Bool(std::string_view name, bool& out) {
    if (const Json* v = Find(name)) {
        if (v->is_boolean())
            out = v->get<bool>();
        else
            Mismatch(name, *v, "bool");
    }
    return *this;
}

Members& Members::Number(std::string_view name, double& out) {
    if (const Json* v = Find(name)) {
        // Integers count as numbers too, so 3 is read as 3.0.
        if (v->is_number())
            out = v->get<double>();
        else
            Mismatch(name, *v, "number");
    }
    return *this;
}

// A number read as text from id gives "json: cannot unmarshal number into field 'id' of type
// string".
void Members::Mismatch(std::string_view name, const Json& value, std::string_view want) {
    Keep(kv::Error(fmt::format("json: cannot unmarshal {} into field '{}' of type {}", value.type_name(), name, want)));
}

void Members::Keep(const kv::Error& error) {
    if (!error_) error_ = error;
}

std::string TextMember(std::string_view text, std::string_view name) {
    auto doc = Parse(text);
    if (!doc) return {};
    std::string out;
    // The reader points into doc, so out holds its own copy of the text before doc goes away.
    Members m(*doc, "object");
    m.Text(name, out);
    return m.Error() ? std::string() : out;
}

}  // namespace jsontext
