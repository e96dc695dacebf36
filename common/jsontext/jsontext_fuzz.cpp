// libFuzzer target: the scanner never crashes, and cutting a member that Set just wrote gives
// back the text it was written into; the parser of outside text never throws and takes nothing
// nested past its bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/jsontext/jsontext.h"
#include "common/jsontext/members.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    bool valid = jsontext::Valid(text);
    auto found = jsontext::Find(text, "signature");
    (void)jsontext::Find(text, "profile.server");
    (void)jsontext::StringValue(text, "signature");
    auto removed = jsontext::Remove(text, "signature");
    if (removed && !jsontext::Valid(*removed)) std::abort();
    if (found && !valid) std::abort();
    if (jsontext::Parse(text) && jsontext::TooDeepAt(text)) std::abort();

    // The signing rule applied to a text without the member must be undone exactly.
    if (removed && !jsontext::Find(text, "signature")) {
        auto set = jsontext::Set(text, "signature", "\"00\"");
        if (!set) std::abort();
        auto back = jsontext::Remove(*set, "signature");
        if (!back) std::abort();
        // Only an empty object written with inner blanks ("{ }") comes back otherwise, as "{}".
        bool emptyObject = text.find(':') == std::string_view::npos;
        if (*back != text && !emptyObject) std::abort();
    }
    return 0;
}
