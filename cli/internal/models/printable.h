// Text from outside (the service's messages, the appliance's names, banners and certificates) as
// kvcli shows it: its control characters cannot move the cursor, erase a line or set a title. They
// are written escaped by the rule the service's log writes them with (kv::Printable): "\n" and "\r"
// for line feed and carriage return, "\xHH" for each byte of the others (all below 0x20 but TAB,
// DEL and the C1 controls U+0080 to U+009F), and for each byte that is not part of a UTF-8 sequence.
#pragma once

#include <string>
#include <string_view>

namespace models {

std::string Printable(std::string_view text);
// The same with the line feeds kept: a text of several lines (a certificate's dump).
std::string PrintableLines(std::string_view text);

}  // namespace models
