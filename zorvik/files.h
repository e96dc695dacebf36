// The two status files in /tmp. Every local user can write that folder, so neither is opened
// through a symbolic link.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace zorvik {

// Writes `text` as the whole file (no line end), creating it with mode 0644 when missing.
std::expected<void, std::string> WriteStatusFile(const std::string& path, std::string_view text);

// Reads the whole file.
std::expected<std::string, std::string> ReadStatusFile(const std::string& path);

// `text` without white space at both ends.
std::string_view TrimSpace(std::string_view text);

}  // namespace zorvik
