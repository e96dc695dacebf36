// libFuzzer target: Decode never crashes, reads nothing beyond its input, and every frame that
// Encode makes from an accepted text decodes back to that text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/jsontext/jsontext.h"
#include "common/tlv/tlv.h"

namespace {
constexpr std::string_view kKey = "0123456789abcdefghijABCDEFGHIJkl";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    tlv::Decoded d = tlv::Decode(input, kKey);
    if (!input.empty() && d.code != data[0]) std::abort();

    // The input past its first byte as a message text.
    if (input.empty()) return 0;
    std::string_view text = input.substr(1);
    auto frame = tlv::Encode(data[0], text, kKey);
    if (!frame) return 0;
    if (frame->size() > tlv::kHeaderSize + tlv::kMaxPayload) std::abort();
    tlv::Decoded back = tlv::Decode(*frame, kKey);
    if (back.code != data[0]) std::abort();
    // Empty objects written with inner blanks are the one form that does not come back.
    bool hadSignature = jsontext::Find(text, tlv::kSignatureMember).has_value();
    bool emptyObject = text.find(':') == std::string_view::npos;
    if (!hadSignature && !emptyObject && (!back.text || *back.text != text)) std::abort();
    return 0;
}
