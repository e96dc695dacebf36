// The archive of the log export: a gzip-compressed tar archive (GNU format) of what some folders
// hold, read only through the descriptors the caller opened.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>

#include "common/kv/error.h"

namespace cmd {

// A folder to archive: open at `fd` and read through it alone; `path` names it in errors.
struct ArchivedFolder {
    int fd = -1;
    std::string path;
};

// Writes to `out` an archive of each folder's entries, the folders one after the other: every entry
// under "./NAME", a subfolder's entries under "./SUB/NAME" after the subfolder's own "./SUB/", each
// folder's names in byte order, and no entry for a folder itself. Names are stored byte for byte,
// never unquoted or read as options. Each entry is opened or looked at through its folder's
// descriptor without following a link (a path is never resolved again): a regular file's bytes
// (as many as its size when opened), a link as a link with its target, a FIFO or a device as its
// type without reading it; sockets, which a tar archive cannot hold, are left out, and so is `out`
// itself should it lie in a folder. An entry removed while the archive is made is left out.
// Anything else that cannot be read fails the whole archive: "open PATH/NAME: <errno text>" and the
// like; so does a subfolder nested more than 64 levels deep, an archive whose folders list more than
// `maxEntries` names in all ("PATH: more than N entries", counted while a folder is listed), and an
// archive not done within `limit` (checked before each folder is listed, every 1,024 names of its
// listing, before each entry and each read).
inline constexpr std::size_t kArchiveMaxEntries = 1'000'000;
kv::Result<void> WriteFolderArchive(int out, std::span<const ArchivedFolder> folders,
                                    std::chrono::seconds limit, std::size_t maxEntries = kArchiveMaxEntries);

}  // namespace cmd
