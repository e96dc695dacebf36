// The one way both programs read records out of parsed JSON (nlohmann::ordered_json).
//
//     jsontext::Members m(obj, "Profile");
//     m.Text("name", p.name).Int("id", p.id).Bool("managed", p.managed);
//     if (auto err = m.Error()) ...
//
// An absent or null member leaves its field as it is; unknown members are ignored. A member of
// another JSON type (or an integer out of the field's range) leaves its field as it is too, and
// the first such mismatch is kept as the record's error while the other members are still read.
// Neither the member's value nor the text it came from is ever part of an error, so a secret in a
// wrongly typed member cannot reach a log line through it.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/kv/error.h"

namespace jsontext {

using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects that JSON text from outside (an appliance reply, a CGI
// page turned into JSON, a local request, a stored file) may have. No text of this system comes
// near it, and every value parsed within it can go through the library's recursive copies, dumps
// and comparisons without exhausting a stack.
inline constexpr std::size_t kMaxParseDepth = 64;

// The byte position (from 1, as in Parse's errors) of the first "[" or "{" that opens a level past
// kMaxParseDepth; none when `text` stays within it. Brackets inside strings do not count. One pass,
// no allocation.
std::optional<std::size_t> TooDeepAt(std::string_view text);

// Parses JSON text from outside without throwing. Text nested past kMaxParseDepth is refused before
// anything is built. An error names only the byte position of the fault, never the text around it
// (which may hold a key or a password).
template <class J = Json>
kv::Result<J> Parse(std::string_view text);
extern template kv::Result<Json> Parse<Json>(std::string_view text);
extern template kv::Result<nlohmann::json> Parse<nlohmann::json>(std::string_view text);

class Members {
  public:
    // `record` names the record in errors. A null `obj` reads as an object without members; any
    // other value that is not an object is the record's error.
    Members(const Json& obj, std::string_view record);

    // The member's value; null when absent or null.
    const Json* Find(std::string_view name) const;

    Members& Text(std::string_view name, std::string& out);
    Members& Bool(std::string_view name, bool& out);
    Members& Number(std::string_view name, double& out);
    template <std::integral T>
    Members& Int(std::string_view name, T& out) {
        if (const Json* v = Find(name)) {
            if (fitsInteger<T>(*v))
                out = v->get<T>();
            else
                Mismatch(name, *v, "integer");
        }
        return *this;
    }
    // A nested record, decoded by `decode` (const Json& -> kv::Result<T>).
    template <class T, class F>
    Members& Record(std::string_view name, std::optional<T>& out, F decode) {
        if (const Json* v = Find(name)) {
            auto r = decode(*v);
            if (r)
                out = std::move(*r);
            else
                Keep(r.error());
        }
        return *this;
    }
    // A list of records; an element that does not decode is left out and its error kept.
    template <class T, class F>
    Members& List(std::string_view name, std::vector<T>& out, F decode) {
        if (const Json* v = Find(name)) {
            if (!v->is_array()) {
                Mismatch(name, *v, "list");
                return *this;
            }
            for (const auto& item : *v) {
                auto r = decode(item);
                if (r)
                    out.push_back(std::move(*r));
                else
                    Keep(r.error());
            }
        }
        return *this;
    }

    void Mismatch(std::string_view name, const Json& value, std::string_view want);
    void Keep(const kv::Error& error);
    const std::optional<kv::Error>& Error() const { return error_; }

    // `value` once every member is read, else the first error.
    template <class T>
    kv::Result<T> Finish(T value) const {
        if (error_) return std::unexpected(*error_);
        return value;
    }

  private:
    template <class T>
    static bool fitsInteger(const Json& v) {
        if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
        if (v.is_number_integer()) {
            auto n = v.get<std::int64_t>();
            if constexpr (std::is_signed_v<T>)
                return n >= std::numeric_limits<T>::min() && n <= std::numeric_limits<T>::max();
            else
                return n >= 0 && static_cast<std::uint64_t>(n) <= std::numeric_limits<T>::max();
        }
        return false;
    }

    const Json* obj_ = nullptr;  // null when there are no members to read
    std::optional<kv::Error> error_;
};

// A record read by `fill(Members&, T&)`: null gives a default T; see Members for the rest.
template <class T, class F>
kv::Result<T> DecodeRecord(const Json& j, std::string_view record, F fill) {
    T out{};
    Members m(j, record);
    if (m.Error()) return std::unexpected(*m.Error());
    fill(m, out);
    return m.Finish(std::move(out));
}

// A JSON list of records; null reads as an empty list, and the first element that does not decode
// fails the list.
template <class T, class F>
kv::Result<std::vector<T>> DecodeList(const Json& j, F decode) {
    std::vector<T> out;
    if (j.is_null()) return out;
    if (!j.is_array()) return kv::Fail(std::string("json: cannot unmarshal ") + j.type_name() + " into a list");
    for (const auto& item : j) {
        kv::Result<T> r = decode(item);
        if (!r) return std::unexpected(r.error());
        out.push_back(std::move(*r));
    }
    return out;
}

// The text member `name` of the object in `text`: empty when the text does not parse, is no object,
// or the member is absent or no text.
std::string TextMember(std::string_view text, std::string_view name);

}  // namespace jsontext
