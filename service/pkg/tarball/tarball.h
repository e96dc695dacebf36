// Unpacking of a flat tar archive into one folder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/kv/error.h"

namespace tarball {

// Error of an entry that would not land directly in the destination folder.
inline constexpr const char* kErrFailed = "Failed";

// What one extraction may write: the bytes of one entry and of all entries together, counted as
// written (the zeros that fill a sparse entry's holes included), and the number of entries
// (directories and links included). The defaults are the caps of the archives the service takes
// from the appliance.
struct Limits {
    std::uint64_t entryBytes = std::uint64_t{64} << 20;
    std::uint64_t totalBytes = std::uint64_t{64} << 20;
    std::uint64_t entries = 10000;
};

// An unpacked archive whose files wait beside their targets under temporary names (".<name>.<hex>.tmp",
// made with O_EXCL|O_NOFOLLOW): nothing at a target has changed yet. Commit renames them over their
// targets in archive order, so a file that is replaced is never emptied or rewritten (a library that
// is mapped keeps its pages). Whatever is not committed is removed when the object goes, with the
// folders the unpacking made.
class Unpacked {
  public:
    Unpacked(Unpacked&&) noexcept;
    Unpacked& operator=(Unpacked&&) noexcept;
    ~Unpacked();

    // Puts every file in place. A rename that fails stops there: the files already put in place
    // stay, the others are removed.
    kv::Result<void> Commit();

    // Puts every file in place but those named `last`, then removes from the folder every name the
    // archive does not hold (a folder with all it holds; a link itself, never what it points to), so
    // that the folder holds this archive's names alone, and only then puts `last` in place. A file
    // that records what the folder holds (a version) so changes only once everything else has: a
    // rename or a removal that fails leaves the old one, and the next update is tried whole again.
    // A replaced or removed file is only unlinked: whoever has it open or mapped keeps it. An
    // archive without entries (an empty file among them) removes nothing. When a rename fails
    // nothing is removed; a name that cannot be removed is the error, after the others were, and
    // `last` is not put in place.
    kv::Result<void> Replace(std::string_view last = {});

    struct State;

  private:
    explicit Unpacked(std::unique_ptr<State> state);
    friend kv::Result<Unpacked> Unpack(const std::string& archive, const std::string& destFolder,
                                       const Limits& limits);
    std::unique_ptr<State> state_;
};

// Unpacks `archive`, an uncompressed tar stream (a compressed file fails at its first header), for
// `destFolder`, which must end with "/". Every entry must lie directly in the folder: an entry in a
// sub-folder or leading out of it stops the unpacking with "Failed". Directory entries become
// folders at once; every other entry becomes a new regular file holding the entry's data, so links
// become empty files. Only the permission bits (0777) of an entry are applied, reduced by the
// file-creation mask. An entry larger than `limits.entryBytes`, an archive whose entries add up to
// more than `limits.totalBytes`, or one of more than `limits.entries` entries stops the unpacking.
// Any failure leaves nothing of what this unpacking wrote: its files and the folders it made are
// removed.
kv::Result<Unpacked> Unpack(const std::string& archive, const std::string& destFolder,
                            const Limits& limits = {});

// Unpack, then Commit.
kv::Result<void> ExtractTgz(const std::string& archive, const std::string& destFolder,
                            const Limits& limits = {});

// The lexical shortest form of a path: repeated separators, "." and ".." parts resolved, no final
// "/" ("" gives ".").
std::string CleanPath(const std::string& path);

}  // namespace tarball
