// Internal to the logger: opening a log file for appending.
#pragma once

#include <string>

#include "common/kv/error.h"
#include "common/kv/unique_fd.h"

namespace logger::detail {

// Opens `path` for appending (O_CLOEXEC), creating it when missing. The file gets exactly 0640
// whatever the umask, with the group kLogReadersGroup when the system has it: it holds user names
// and the device id. A symbolic link at `path` is removed and a fresh file made in its place; any
// other file that is not a regular file is refused. Returns the descriptor.
kv::Result<kv::UniqueFd> OpenLogFile(const std::string& path);

}  // namespace logger::detail
