#include "service/pkg/mask/mask.h"

#include <charconv>
#include <cmath>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/jsontext/members.h"
#include "common/kv/printable.h"

namespace mask {
namespace {

// Names whose values are masked at any depth; matched exactly, letter case included.
const std::set<std::string, std::less<>>& maskedNames() {
    // Built once, on first use; only read afterwards (function-local statics are thread-safe).
    static const std::set<std::string, std::less<>> names{
        "password",
        "code",
        "passcode",
        "key",
        "scratchCode",
        "label",
        "period",
        "algorithm",
        "digitsLength",
        "logonid",
        "logonId",  // the appliance's spelling
        // Secrets carried by the password change, certificate import, proxy authentication and
        // VPN parameter requests.
        "oldPassword",
        "newPassword",
        "confirmation",
        "certPass",
        "certFile",
        "tempProxyPassword",
        "clientPrivateKey",
    };
    return names;
}

void appendText(std::string& out, const std::string& text) {
    // One-string dump gives the JSON escaping; invalid UTF-8 (only possible for values built in
    // code) is replaced rather than failing the log line.
    out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A number written again from its double value: the shortest digits that read back to the same
// double, in plain decimal notation for magnitudes in [1e-6, 1e21) (integers print without a
// fraction, and large ones are padded with zeros after those digits), in exponent notation outside
// it with the exponent's leading zero dropped ("1e-7", "1e+21").
void appendNumber(std::string& out, double value) {
    // Like any JSON encoder, refuse what JSON cannot write (only possible for values built in code).
    if (!std::isfinite(value)) throw std::domain_error("json: unsupported value: non-finite number");
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));  // [-]d[.ddd]e(+|-)XX
    const double a = std::fabs(value);
    if (!(a == 0 || (a >= 1e-6 && a < 1e21))) {
        const auto n = sci.size();
        if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
            out.append(sci.substr(0, n - 2));
            out += sci.back();
        } else {
            out.append(sci);
        }
        return;
    }
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exponent = 0;
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
    const int point = exponent + 1;  // digits before the decimal point
    const int count = static_cast<int>(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += digits;
    } else if (point >= count) {
        out += digits;
        out.append(static_cast<size_t>(point - count), '0');
    } else {
        out.append(digits, 0, static_cast<size_t>(point));
        out += '.';
        out.append(digits, static_cast<size_t>(point));
    }
}

void appendScalar(std::string& out, const nlohmann::json& v, bool masked) {
    switch (v.type()) {
        case nlohmann::json::value_t::string:
            if (masked) {
                out += '"';
                out += kMaskText;
                out += '"';
            } else {
                appendText(out, v.get_ref<const std::string&>());
            }
            break;
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float:
            appendNumber(out, v.get<double>());
            break;
        case nlohmann::json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            break;
        default:  // null, and the binary and discarded kinds that parsing never yields
            out += "null";
            break;
    }
}

// The login's reply after a TOTP binding shows the backup code in its message.
bool carriesBackupCode(const nlohmann::json& object, const std::string& key) {
    if (key != "defaultMessage") return false;
    auto bound = object.find("totpBinded");
    return bound != object.end() && bound->is_boolean() && bound->get<bool>();
}

// Walks and encodes in one pass with an explicit stack, so a deeply nested text cannot exhaust the
// thread's stack. nlohmann::json keeps object members in a std::map, which orders them by byte.
std::string encodeMasked(const nlohmann::json& root) {
    struct Frame {
        const nlohmann::json* container;
        nlohmann::json::const_iterator next;
        bool masked;
        bool first;
    };
    std::string out;
    std::vector<Frame> stack;

    auto visit = [&](const nlohmann::json& v, bool masked) {
        if (v.is_object() || v.is_array()) {
            out += v.is_object() ? '{' : '[';
            stack.push_back(Frame{&v, v.cbegin(), masked, true});
        } else {
            appendScalar(out, v, masked);
        }
    };

    visit(root, false);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == f.container->cend()) {
            out += f.container->is_object() ? '}' : ']';
            stack.pop_back();
            continue;
        }
        if (!f.first) out += ',';
        f.first = false;
        const auto it = f.next++;
        bool masked = f.masked;
        if (f.container->is_object()) {
            appendText(out, it.key());
            out += ':';
            masked = masked || maskedNames().contains(it.key()) || carriesBackupCode(*f.container, it.key());
        }
        visit(*it, masked);  // may grow the stack: `f` is not used after this
    }
    return out;
}

}  // namespace

kv::Result<std::string> Mask(const nlohmann::json& value) {
    try {
        return encodeMasked(value);
    } catch (const std::exception& e) {
        return kv::Fail(e.what());
    }
}

kv::Result<std::string> Mask(const nlohmann::ordered_json& value) {
    std::string text;
    try {
        text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception& e) {
        return kv::Fail(e.what());
    }
    return MaskJson(text);
}

kv::Result<std::string> MaskJson(std::string_view json) {
    if (jsontext::TooDeepAt(json)) return std::string(kTooDeepText);
    auto value = jsontext::Parse<nlohmann::json>(json);
    if (!value) return std::unexpected(value.error());
    return Mask(*value);
}

std::string ForLog(std::string_view text, std::size_t maxBytes) {
    return kv::CutShown(text, maxBytes);
}

std::string MaskForLog(std::string_view json) {
    auto masked = MaskJson(json);
    return masked ? ForLog(*masked) : std::string();
}

}  // namespace mask
