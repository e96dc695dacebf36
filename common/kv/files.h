// Small file helpers shared by the components that keep files.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/kv/error.h"

namespace kv {

// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);

// Creates a folder and its missing parents; new folders get exactly `mode` (the umask does not apply).
Result<void> MakeDirs(const std::string& path, mode_t mode);

// Makes `dir` (exactly `mode`) and its missing parents (0755) unless it is there, and fails unless it
// is then a folder, not a link, of this process's user that neither group nor others may write: for
// a root process under root's /run, a folder in which no other user can take or swap a name.
Result<void> MakeOwnFolder(const std::string& dir, mode_t mode);

// Replaces `path` whole: writes a new temporary file in the same folder (O_CREAT|O_EXCL|O_NOFOLLOW,
// exactly `mode`), flushes it to disk and renames it over the target, so a crash leaves either the
// old or the new content, never a partial file. A link at `path` is replaced, never followed.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The folder part of a path ("a/b/c" -> "a/b", "c" -> ".").
std::string DirName(const std::string& path);
// The last part of a path ("a/b/c.cpp" -> "c.cpp").
std::string_view BaseName(std::string_view path);

}  // namespace kv
