// Internal to the logger: opening a log file for appending.
#pragma once

#include <string>

#include "common/kv/error.h"

namespace logger::detail {

// Opens `path` for appending (O_CLOEXEC), creating it when missing; a file made here gets exactly
// 0644 whatever the umask, since kvcli reads the logs as an ordinary user. Returns the descriptor.
kv::Result<int> OpenLogFile(const std::string& path);

}  // namespace logger::detail
