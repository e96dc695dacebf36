// Text from outside (an appliance's reply, a client's request, a file, a program's output) as a
// terminal may be shown it, on kvcli's screen and in the service log alike: no byte of it can move
// the cursor, erase a line, set a title or end a line. Each byte of a control character is written
// escaped, "\n" and "\r" for line feed and carriage return and "\xHH" (lowercase) for the others:
// those below 0x20 but TAB, DEL (0x7f) and the C1 controls U+0080 to U+009F (C2 80 to C2 9F, CSI
// among them); so is each byte that is not part of a well-formed UTF-8 sequence (a lone C1 byte is
// CSI to a terminal that takes 8-bit controls). Every other character is written as it stands.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kv {

// The character of `text` that starts at `i` (i < text.size()): its `length` in bytes (at least 1),
// and whether it is written escaped, each of its bytes as Escapes gives it, or as it stands.
struct PrintableUnit {
    std::size_t length;
    bool escaped;
};
PrintableUnit PrintableAt(std::string_view text, std::size_t i);

// Each byte of `bytes` (a unit that PrintableAt escapes) as its escape: "\n", "\r" or "\xHH".
std::string Escapes(std::string_view bytes);

// `text` as it is shown: every byte that PrintableAt escapes written as its escape, but the line
// feeds when `keepLineFeeds` (a text of several lines).
std::string Printable(std::string_view text, bool keepLineFeeds = false);

// The length of Printable(text).
std::size_t PrintableLength(std::string_view text);

// The most of one outside text that a log line shows, its escapes included: any client can send
// texts of up to a frame (64 KiB) at will, an appliance far more, and one line must stay within a few
// KiB of a log whose history is two files of 5 MiB.
inline constexpr std::size_t kMaxShownTextBytes = 2048;
// The longest note that CutShown appends (" [... N bytes in all]" for any 64-bit N).
inline constexpr std::size_t kCutNoteBytes = 40;

// `text` cut for a log line: when Printable would show it in more than `maxBytes` bytes, its first
// whole characters that show in `maxBytes`, followed by " [... N bytes in all]" (N: the bytes of
// `text`); as it is otherwise.
std::string CutShown(std::string_view text, std::size_t maxBytes = kMaxShownTextBytes);

}  // namespace kv
