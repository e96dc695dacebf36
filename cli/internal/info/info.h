// The about information of the service, fetched once per run of kvcli.
#pragma once

#include <string>

#include "cli/internal/models/models.h"

namespace cliinfo {

// The program's name in help texts.
#ifndef KVCLI_NAME
#define KVCLI_NAME "kvcli"
#endif
inline const std::string Name = KVCLI_NAME;

// The about information; the first call asks the service (LoadAboutInfoRequest), later calls
// give the same record. A failure is printed and leaves the record empty.
const models::Info& AppInfo();

}  // namespace cliinfo
