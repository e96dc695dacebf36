// Small file helpers shared by the components that keep files.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/kv/error.h"
#include "common/kv/unique_fd.h"

namespace kv {

// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);

// The store files of the service (settings, profiles, certificates, device id, frame key, secrets)
// lie where a FIFO, a device or a link to one may stand instead of the file. They are opened and read
// only through these, so that such a path is refused at once (nothing blocks, nothing grows without
// bound) and the store counts as broken.
//
// The bound of a store that keeps a few small values (settings, frame key, device id, secrets).
inline constexpr std::size_t kMaxSmallStoreBytes = std::size_t{1} << 20;
// The failure text of a path that is not a regular file, after "open PATH: ".
inline constexpr std::string_view kErrNotRegularFile = "not a regular file";

// Opens `path` with `flags` (O_RDONLY; O_RDWR, O_CREAT, O_NOFOLLOW as the caller needs; `mode` for a
// file O_CREAT makes), always with O_NONBLOCK|O_NOCTTY|O_CLOEXEC added, so that opening a FIFO or a
// terminal neither waits for a writer nor takes the terminal, and refuses anything that is not a
// regular file: "open PATH: not a regular file" (code EINVAL), else "open PATH: <errno text>".
Result<UniqueFd> OpenRegularFile(const std::string& path, int flags = O_RDONLY, mode_t mode = 0600);

// Reads `fd` to its end, keeping at most `limit` bytes: a file that holds more fails with
// "read PATH: larger than LIMIT bytes" (code EFBIG), so at most `limit` + 1 bytes are ever held.
// Every buffer it lets go (a smaller one it grew out of, or the text of a failed read) is wiped
// first, so a file of secrets leaves no copy behind in freed memory. `path` names the file in errors.
Result<std::string> ReadAtMost(int fd, std::size_t limit, const std::string& path);

// OpenRegularFile (O_RDONLY) and ReadAtMost: the one way to read a store file.
Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit);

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

// The temporary files of WriteFileAtomic for `path` are ".NAME.<16 lowercase hexadecimal digits>.tmp"
// beside it; a writer killed between its open and its rename leaves one. Removes those leftovers:
// only regular files (never a link or a folder) of exactly that name that this process's user owns,
// in a folder that is no link. Returns the paths removed; a missing folder has none.
Result<std::vector<std::string>> RemoveAtomicWriteLeftovers(const std::string& path);

// The names in the folder open at `dirFd` ("." and ".." left out), in the order the folder gives them:
// the one loop over a folder's entries. The folder is read through a descriptor of its own, so
// `dirFd` stays open, at its place, for what the caller does with the names. `path` names the folder
// in errors: "read PATH: <errno text>", with the errno as the code.
Result<std::vector<std::string>> ListFolder(int dirFd, const std::string& path);

// The folder part of a path ("a/b/c" -> "a/b", "c" -> ".").
std::string DirName(const std::string& path);
// The last part of a path ("a/b/c.cpp" -> "c.cpp").
std::string_view BaseName(std::string_view path);

}  // namespace kv
