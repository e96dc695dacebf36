// The service log's request handler.
#pragma once

#include <sys/types.h>

#include <string>

#include "service/pkg/logger/logger.h"

namespace applog {

// The handler of ClearLogsRequest: empties the service log file and answers {"status":0}, or
// {"status":1,"content":{"defaultMessage":<"logClearFailed" translated>}} when the file is missing,
// is a symbolic link (neither it nor its target is touched) or cannot be truncated. Only root's request
// (`asker` 0) clears; anyone else's is answered {"status":1,...} with "logClearRootOnly" translated and
// leaves the file as it is.
std::string Clear(uid_t asker, const std::string& path = logger::kServiceLogFile);

}  // namespace applog
