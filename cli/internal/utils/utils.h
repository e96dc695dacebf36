// Helpers of kvcli shared by the login dialogue and the commands: the browser hand-off, message
// placeholders, the QR code on the terminal and the check of a typed number.
#pragma once

#include <openssl/x509.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/kv/error.h"

namespace cliutils {

inline constexpr std::string_view kErrBrowser = "unable to open browser '{}'";
inline constexpr std::string_view kErrDefaultBrowser = "unable to open default system browser";

// Opens an http or https address in the browser named by the service's setting "useBrowser", or
// in the desktop's default opener. Any other address is refused like a browser that cannot start.
kv::Result<void> BrowserOpenURL(const std::string& url);

// Fills "{0}", "{1}", ... (the first occurrence of each) with the comma-separated pieces of the
// first value text.
std::string FormatMessage(std::string_view message, const std::vector<std::string>& values = {});

// The QR code of `text` (error correction M, quiet zone of 4) drawn with half blocks, two module
// rows per line; std::nullopt when it cannot be encoded.
std::optional<std::string> RenderQR(const std::string& text);

// The decoded bytes of the first PEM block of `pem` (any label); std::nullopt when there is none.
std::optional<std::string> FirstPemBlock(const std::string& pem);

// The first program of `names` found on the search path (full path), or empty.
std::string FindOnPath(const std::vector<std::string>& names);

// True for a word of ASCII digits, with one leading "+" or "-" allowed (of any length: whether
// the number fits is the caller's check).
bool IsDecimal(std::string_view word);

}  // namespace cliutils
