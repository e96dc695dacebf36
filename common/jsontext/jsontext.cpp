/*
 * Reads and edits JSON as text, without building a tree. Scanner walks the bytes and returns
 * positions; Valid uses it to judge a whole text, and topObject lets the other calls go on only
 * when the text is valid and its top value is an object. walkObject then finds a member's byte
 * spans, which Find and StringValue return or decode and Set and Remove use to splice a new
 * string, so formatting elsewhere survives. decode, hex4 and the span arithmetic rely on that
 * validation having come first.
 */
#include "common/jsontext/jsontext.h"

#include <set>
#include <vector>

#include "common/kv/utf8.h"

namespace jsontext {
namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr std::string_view kErrNotObject = "the text is not a JSON object";
constexpr std::string_view kErrBadValue = "the value is not valid JSON";

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// -1 marks a non-digit for string() to refuse; hex4 depends on that check, as it adds the result
// unseen.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string decode(std::string_view s);

// Every scanning step takes the position of the first byte of what it reads and returns the
// position just after it, or npos when the bytes are not of that form. A scanner made with
// Names::Unique also refuses an object that names a member twice.
class Scanner {
  public:
    // Holds a view, so the text must outlive the scanner.
    explicit Scanner(std::string_view text, Names names = Names::Any) : t_(text), unique_(names == Names::Unique) {}

    std::size_t blanks(std::size_t i) const {
        while (i < t_.size() && isBlank(t_[i])) ++i;
        return i;
    }

    bool at(std::size_t i, char c) const { return i < t_.size() && t_[i] == c; }

    std::size_t string(std::size_t i) const {
        if (!at(i, '"')) return npos;
        ++i;
        while (i < t_.size()) {
            auto c = static_cast<unsigned char>(t_[i]);
            if (c == '"') return i + 1;
            // JSON requires control characters to be escaped; bytes from 0x80 up pass without a
            // UTF-8 check.
            if (c < 0x20) return npos;
            if (c != '\\') {
                ++i;
                continue;
            }
            if (++i >= t_.size()) return npos;
            switch (t_[i]) {
                case '"':
                case '\\':
                case '/':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't':
                    ++i;
                    break;
                case 'u':
                    // i is on the 'u', so the last hex digit is at i + 4, and i += 5 below steps
                    // past it.
                    if (i + 4 >= t_.size()) return npos;
                    for (std::size_t k = 1; k <= 4; ++k)
                        if (hexValue(t_[i + k]) < 0) return npos;
                    i += 5;
                    break;
                default:
                    return npos;
            }
        }
        return npos;
    }

    std::size_t digits(std::size_t i) const {
        if (i >= t_.size() || !isDigit(t_[i])) return npos;
        while (i < t_.size() && isDigit(t_[i])) ++i;
        return i;
    }

    // A leading zero ends the integer part: for 012 the scan stops after the 0, and the caller
    // refuses the 1 because it expects a comma, a bracket or the end there. A sign, point or
    // exponent without a digit after it gives npos through digits().
    std::size_t number(std::size_t i) const {
        if (at(i, '-')) ++i;
        if (at(i, '0')) {
            ++i;
        } else {
            i = digits(i);
            if (i == npos) return npos;
        }
        if (at(i, '.')) {
            i = digits(i + 1);
            if (i == npos) return npos;
        }
        if (at(i, 'e') || at(i, 'E')) {
            ++i;
            if (at(i, '+') || at(i, '-')) ++i;
            i = digits(i);
        }
        return i;
    }

    std::size_t word(std::size_t i, std::string_view w) const {
        return t_.substr(i).starts_with(w) ? i + w.size() : npos;
    }

    std::size_t scalar(std::size_t i) const {
        if (i >= t_.size()) return npos;
        switch (t_[i]) {
            case '"':
                return string(i);
            case 't':
                return word(i, "true");
            case 'f':
                return word(i, "false");
            case 'n':
                return word(i, "null");
            default:
                // Whatever is left has to be a number; the ']' in [1,] lands here and is refused.
                return number(i);
        }
    }

    // A member's name, its colon and the blanks up to its value; returns the value's position.
    std::size_t memberHead(std::size_t i) const {
        i = string(i);
        if (i == npos) return npos;
        i = blanks(i);
        if (!at(i, ':')) return npos;
        return blanks(i + 1);
    }

    // One whole value. Nesting is tracked on an explicit stack (never by recursion) and is
    // refused past kMaxDepth.
    std::size_t value(std::size_t i) const {
        std::vector<char> open;  // the closing bracket of every container entered
        // With unique names: the decoded member names of every object entered, innermost last.
        std::vector<std::set<std::string, std::less<>>> names;
        auto member = [&](std::size_t at) {
            std::size_t end = memberHead(at);
            if (end == npos || !unique_) return end;
            std::string_view quoted = t_.substr(at, string(at) - at);
            std::string_view inner = quoted.substr(1, quoted.size() - 2);
            bool added = inner.find('\\') == npos ? names.back().emplace(inner).second
                                                    : names.back().emplace(decode(inner)).second;
            return added ? end : npos;
        };
        for (;;) {
            if (i >= t_.size()) return npos;
            char c = t_[i];
            if (c == '{' || c == '[') {
                // Checked before looking inside the container, so an empty one beyond the limit is
                // refused too.
                if (open.size() >= kMaxDepth) return npos;
                char close = c == '{' ? '}' : ']';
                i = blanks(i + 1);
                if (at(i, close)) {
                    ++i;
                } else {
                    open.push_back(close);
                    if (c == '{') {
                        // The set must exist before member() runs, since that writes to
                        // names.back().
                        if (unique_) names.emplace_back();
                        if ((i = member(i)) == npos) return npos;
                    }
                    continue;
                }
            } else if ((i = scalar(i)) == npos) {
                return npos;
            }
            // After a value: a comma leads to the next value, a bracket closes its container.
            for (;;) {
                if (open.empty()) return i;
                i = blanks(i);
                if (at(i, ',')) {
                    i = blanks(i + 1);
                    // In an object a name must follow the comma, in an array a value. Arrays have
                    // no set and their commas do not reach member(), so names.back() belongs to
                    // the object being read.
                    if (open.back() == '}' && (i = member(i)) == npos) return npos;
                    break;
                }
                if (!at(i, open.back())) return npos;
                // Tested before open loses its top, which tells whether the container being closed
                // has a set.
                if (open.back() == '}' && unique_) names.pop_back();
                open.pop_back();
                ++i;
            }
        }
    }

  private:
    std::string_view t_;
    bool unique_;
};

unsigned hex4(std::string_view s, std::size_t i) {
    unsigned v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<unsigned>(hexValue(s[i + k]));
    return v;
}

// Decodes the bytes between the quotes of a string the scanner has accepted. A lone surrogate
// becomes U+FFFD.
std::string decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        // A backslash is never the last byte of an accepted string, so this read stays inside.
        char e = s[++i];
        switch (e) {
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                unsigned cp = hex4(s, i + 1);
                i += 4;
                // i is now on the last hex digit, so a second escape takes i + 1 to i + 6. D83D
                // with DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. If the second is not a
                // low surrogate, it is left for the next turn and the first becomes U+FFFD.
                if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u') {
                    unsigned low = hex4(s, i + 3);
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        i += 6;
                    }
                }
                if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
                kv::AppendUtf8(out, cp);
                break;
            }
            default:  // '"', '\\', '/'
                out += e;
        }
    }
    return out;
}

// `quoted` is a whole string literal, quotes included.
bool nameEquals(std::string_view quoted, std::string_view name) {
    std::string_view inner = quoted.substr(1, quoted.size() - 2);
    if (inner.find('\\') == npos) return inner == name;
    return decode(inner) == name;
}

struct Found {
    Member member;
    std::size_t commaBefore = npos;  // the comma after the previous member, npos for the first
};

// On a hit the walk stops there and close stays npos; without one, close is where Set inserts.
struct Walk {
    bool ok = false;
    std::optional<Found> hit;
    std::size_t close = npos;  // the closing brace, known when the walk went to the end
    bool empty = true;
};

// Walks the members of the object whose "{" is at `open`, stopping at the first named `name`.
Walk walkObject(std::string_view text, std::size_t open, std::string_view name) {
    // If a name occurs twice, the first member is hit, and Set and Remove act on that one alone.
    Scanner s(text);
    Walk w;
    std::size_t i = s.blanks(open + 1);
    if (s.at(i, '}')) {
        w.ok = true;
        w.close = i;
        return w;
    }
    w.empty = false;
    std::size_t commaBefore = npos;
    for (;;) {
        std::size_t nameEnd = s.string(i);
        if (nameEnd == npos) return w;
        std::size_t colon = s.blanks(nameEnd);
        if (!s.at(colon, ':')) return w;
        std::size_t valueBegin = s.blanks(colon + 1);
        std::size_t valueEnd = s.value(valueBegin);
        if (valueEnd == npos) return w;
        if (nameEquals(text.substr(i, nameEnd - i), name)) {
            w.ok = true;
            w.hit = Found{Member{Span{i, nameEnd}, Span{valueBegin, valueEnd}}, commaBefore};
            return w;
        }
        std::size_t j = s.blanks(valueEnd);
        if (s.at(j, '}')) {
            w.ok = true;
            w.close = j;
            return w;
        }
        if (!s.at(j, ',')) return w;
        commaBefore = j;
        i = s.blanks(j + 1);
    }
}

// The position of the top-level "{" of a valid text, or npos.
std::size_t topObject(std::string_view text) {
    // A valid text holds a value, so the position after the blanks is inside the text; an empty
    // text fails here.
    if (!Valid(text)) return npos;
    std::size_t open = Scanner(text).blanks(0);
    return text[open] == '{' ? open : npos;
}

}  // namespace

bool Valid(std::string_view text, Names names) {
    // Only blanks may follow the one value: for "1 2" the scan ends after the 1 and stops short of
    // the size.
    Scanner s(text, names);
    std::size_t end = s.value(s.blanks(0));
    return end != npos && s.blanks(end) == text.size();
}

std::optional<Member> Find(std::string_view text, std::string_view path) {
    std::size_t open = topObject(text);
    if (open == npos) return std::nullopt;
    for (;;) {
        // Takes one name per turn up to the next dot, so a name containing a dot cannot be
        // reached. For {"a":{"b":7}} and a.b, a's value begins at 5, the walk restarts there, and
        // b's value is the span 10 to 11 of the whole text.
        std::size_t dot = path.find('.');
        std::string_view name = path.substr(0, dot);
        Walk w = walkObject(text, open, name);
        if (!w.hit) return std::nullopt;
        if (dot == npos) return w.hit->member;
        open = w.hit->member.value.begin;
        if (text[open] != '{') return std::nullopt;
        path.remove_prefix(dot + 1);
    }
}

std::optional<std::string> StringValue(std::string_view text, std::string_view path) {
    auto m = Find(text, path);
    if (!m || text[m->value.begin] != '"') return std::nullopt;
    return decode(text.substr(m->value.begin + 1, m->value.end - m->value.begin - 2));
}

kv::Result<std::string> Set(std::string_view text, std::string_view name, std::string_view rawJsonValue) {
    std::size_t open = topObject(text);
    if (open == npos) return kv::Fail(std::string(kErrNotObject));
    if (!Valid(rawJsonValue)) return kv::Fail(std::string(kErrBadValue));
    // name is one literal name, not a path as in Find; a dot in it has no special meaning.
    Walk w = walkObject(text, open, name);
    std::string out;
    out.reserve(text.size() + name.size() + rawJsonValue.size() + 4);
    if (w.hit) {
        const Span& v = w.hit->member.value;
        out.append(text.substr(0, v.begin)).append(rawJsonValue).append(text.substr(v.end));
        return out;
    }
    // Inserts right at the closing brace, after any blanks: adding b with 2 to {"a":1 } gives
    // {"a":1 ,"b":2}. An empty object gets no comma.
    out.append(text.substr(0, w.close));
    if (!w.empty) out += ',';
    out.append(Quote(name)).append(":").append(rawJsonValue).append(text.substr(w.close));
    return out;
}

kv::Result<std::string> Remove(std::string_view text, std::string_view name) {
    std::size_t open = topObject(text);
    if (open == npos) return kv::Fail(std::string(kErrNotObject));
    Walk w = walkObject(text, open, name);
    // An absent name counts as success and returns an unchanged copy.
    if (!w.hit) return std::string(text);
    std::size_t from = 0;
    std::size_t to = 0;
    if (w.hit->commaBefore != npos) {
        // Takes the comma before the member along: removing b from {"a":1, "b":2} cuts 6 to 13 and
        // leaves {"a":1}.
        from = w.hit->commaBefore;
        to = w.hit->member.value.end;
    } else {
        // No comma precedes the first member, so the cut starts right after the brace. Removing a
        // from {"a":1, "b":2} cuts 1 to 7 and leaves { "b":2}; with a sole member the cut runs up
        // to the closing brace and leaves {}.
        from = open + 1;
        to = Scanner(text).blanks(w.hit->member.value.end);
        if (text[to] == ',') ++to;  // first of several: its comma goes too, the blanks after it stay
    }
    std::string out(text.substr(0, from));
    out.append(text.substr(to));
    return out;
}

std::string Quote(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    out += kHex[(c >> 4) & 0xF];
                    out += kHex[c & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace jsontext
