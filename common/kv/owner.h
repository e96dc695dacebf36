// Whose a stored entry (a profile, a client certificate) is, and what another user may do with it:
// the one rule that every store of the service keeps.
//
// An entry belongs to the uid of the request that stored it. Its owner lists, reads, changes and
// uses it; root also lists every user's entries and may delete them, but uses only its own: a member
// would otherwise choose where root's password or key goes. An entry stored before entries had owners
// is root's.
#pragma once

#include <sys/types.h>

namespace kv {

inline constexpr uid_t kRootUid = 0;
// The asker of a request whose user is not known: it owns nothing and sees nothing.
inline constexpr uid_t kNobodyUid = static_cast<uid_t>(-1);

// Whether `asker` sees the entry of `owner` in a list, and may delete it.
constexpr bool Sees(uid_t asker, uid_t owner) {
    return asker == owner || asker == kRootUid;
}

// Whether `asker` reads, changes, selects or logs in with the entry of `owner`.
constexpr bool Uses(uid_t asker, uid_t owner) {
    return asker == owner;
}

}  // namespace kv
