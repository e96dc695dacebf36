// The about request: the service's build values for clients.
#pragma once

#include <string>

#include "service/app/info/build_info.h"

namespace appinfo {

// {"status":0,"content":{"info":{"copyright":...,"version":"X.Y.Z(N)","string":<mode>,"buildDate":...}}}
// compact, in this member order; "{}" should the reply not be encodable.
std::string Load();

}  // namespace appinfo
