/*
 * Uses the GNU strerror_r, whose returned text need not lie in buf.
 */
#include "common/kv/error.h"

#include <cstring>

namespace kv {

std::string ErrnoText(int err) {
    char buf[256];
    return std::string(strerror_r(err, buf, sizeof buf));
}

}  // namespace kv
