// Unpacking of a flat tar archive into one folder.
#pragma once

#include <string>

#include "common/kv/error.h"

namespace tarball {

// Error of an entry that would not land directly in the destination folder.
inline constexpr const char* kErrFailed = "Failed";

// Unpacks `archive`, an uncompressed tar stream (a compressed file fails at its first header), into
// `destFolder`, which must end with "/". Every entry must lie directly in the folder: an entry in a
// sub-folder or leading out of it stops the extraction with "Failed" (entries already written stay).
// Directory entries become folders; every other entry becomes a regular file holding the entry's
// data, so links become empty files. Only the permission bits (0777) of an entry are applied, and
// only to what is created, reduced by the file-creation mask; an existing file is emptied and keeps
// its mode. A symbolic link found at a target is never followed: that entry fails.
kv::Result<void> ExtractTgz(const std::string& archive, const std::string& destFolder);

// The lexical shortest form of a path: repeated separators, "." and ".." parts resolved, no final
// "/" ("" gives ".").
std::string CleanPath(const std::string& path);

}  // namespace tarball
