/*
 * Pins the exact console and JSON text of the models code, so a change of spacing, rounding or
 * escaping shows up here. The table and Printable tests compare whole outputs, including wide,
 * combining and malformed text. The remaining tests take the formatters at their unit limits, the
 * protocol aliases, the optional members of a profile, and single rows of the printers. The tests
 * share no fixture or state.
 */
#include "cli/internal/models/models.h"

#include <gtest/gtest.h>

#include "cli/internal/models/printable.h"
#include "cli/internal/models/table.h"

namespace models {
namespace {

TEST(Table, BordersHeaderInCapitalsAndWrapping) {
    Table t;
    t.header = {"Id", "Subject"};
    // The first five words with one more blank and "longer" fill 29 columns; adding " than" would
    // make 34, over the limit of 30, so the break falls there. The column then takes the width of
    // its longest line, 29, and not the limit itself.
    t.rows = {{"1", "short"}, {"2", "a subject text that is longer than thirty characters"}};
    t.caption = "Total 2 certificates";
    EXPECT_EQ(RenderTable(t),
              "+----+-------------------------------+\n"
              "| ID | SUBJECT                       |\n"
              "+----+-------------------------------+\n"
              "| 1  | short                         |\n"
              "| 2  | a subject text that is longer |\n"
              "|    | than thirty characters        |\n"
              "+----+-------------------------------+\n"
              "Total 2 certificates\n");
    // The same table without wrapping: the long cell has to come out on one line.
    t.wrap = false;
    EXPECT_NE(RenderTable(t).find("| a subject text that is longer than thirty characters |"),
              std::string::npos);
}

// Outside text on the terminal: what could move the cursor, erase a line or start an escape
// sequence is written escaped, as the service's log writes it; UTF-8 text stays as it is.
TEST(Printable, EscapesControlsAsTheServiceLogDoes) {
    // The member lines is the result of PrintableLines and differs from out only where the input
    // has line feeds. The NUL case passes its length, since a string built from a bare literal
    // would end at the NUL. Some literals are split after a hex escape because a following digit
    // would be read as part of it. The bytes ed a0 80 encode a surrogate and e6 9d is a cut
    // sequence; neither is valid UTF-8, so they are escaped byte by byte.
    const struct {
        std::string in, out, lines;
    } cases[] = {
        {"plain \t text", "plain \t text", "plain \t text"},
        {"evil.example.com\x1b[2K\r198.51.100.2", "evil.example.com\\x1b[2K\\r198.51.100.2",
         "evil.example.com\\x1b[2K\\r198.51.100.2"},
        {"two\nlines\n", "two\\nlines\\n", "two\nlines\n"},
        {std::string("nul\0end", 7), "nul\\x00end", "nul\\x00end"},
        {"bell\a del\x7f", "bell\\x07 del\\x7f", "bell\\x07 del\\x7f"},
        // C1 controls (CSI, OSC) in UTF-8, and bytes that are not UTF-8 (a bare CSI among them).
        {"\xc2\x9b"
         "2J \xc2\x9d"
         "0;t",
         "\\xc2\\x9b2J \\xc2\\x9d0;t", "\\xc2\\x9b2J \\xc2\\x9d0;t"},
        {"\x9b"
         "2J caf\xe9 \xed\xa0\x80 \xe6\x9d",
         "\\x9b2J caf\\xe9 \\xed\\xa0\\x80 \\xe6\\x9d", "\\x9b2J caf\\xe9 \\xed\\xa0\\x80 \\xe6\\x9d"},
        {"\u00e9t\u00e9 \u6771\u4eac \U0001F600 \u00a0", "\u00e9t\u00e9 \u6771\u4eac \U0001F600 \u00a0",
         "\u00e9t\u00e9 \u6771\u4eac \U0001F600 \u00a0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Printable(c.in), c.out) << c.in;
        EXPECT_EQ(PrintableLines(c.in), c.lines) << c.in;
    }
    // A table's cells are outside text too, and are padded by what is shown.
    Table t;
    t.header = {"Name"};
    // Escaping has to come before measuring: the two control bytes become four characters each, so
    // the cell is 17 columns wide and the border has 19 dashes.
    t.rows = {{"a\x1b]0;title\x07"}};
    EXPECT_EQ(RenderTable(t),
              "+-------------------+\n"
              "| NAME              |\n"
              "+-------------------+\n"
              "| a\\x1b]0;title\\x07 |\n"
              "+-------------------+\n");
}

// Cells are padded by the columns a terminal draws: wide characters take two, combining marks none.
TEST(Table, PadsByDisplayWidth) {
    Table t;
    t.header = {"Name", "Server"};
    // Six wide characters make 12 columns, which sets the width of the first column. The second
    // name takes 4 for "Cafe", none for the accent, 1 for the blank and 4 for the two full-width
    // letters, 9 in all, and so gets 3 blanks of padding.
    t.rows = {{"\u6771\u4eac\u30aa\u30d5\u30a3\u30b9", "vpn.example"},  // six wide characters
              {"Cafe\u0301 \uff21\uff22", "x"},  // a combining accent, a full-width A and B
              {"office", "\xff"}};               // a stray byte: shown escaped
    EXPECT_EQ(RenderTable(t),
              "+--------------+-------------+\n"
              "| NAME         | SERVER      |\n"
              "+--------------+-------------+\n"
              "| \u6771\u4eac\u30aa\u30d5\u30a3\u30b9 | vpn.example |\n"
              "| Cafe\u0301 \uff21\uff22    | x           |\n"
              "| office       | \\xff        |\n"
              "+--------------+-------------+\n");
    // Wrapping counts columns too: two wide, a blank and twelve wide fill 29 of the 30.
    std::string twelve;
    // Two wide characters, a blank and these twelve take 4 + 1 + 24 = 29 columns; " ab" would make
    // 32 and moves to the next line. In bytes the first line is already 43 long, so counting bytes
    // would break it too early.
    for (int i = 0; i < 12; ++i) twelve += "\u6771";
    t.header = {"Subject"};
    t.rows = {{"\u6771\u4eac " + twelve + " ab"}};
    EXPECT_EQ(RenderTable(t),
              "+-------------------------------+\n"
              "| SUBJECT                       |\n"
              "+-------------------------------+\n"
              "| \u6771\u4eac " +
                  twelve +
                  " |\n"
                  "| ab                            |\n"
                  "+-------------------------------+\n");
}

TEST(Formatters, Table) {
    EXPECT_EQ(formatBytes(1023), "1023 bytes");
    EXPECT_EQ(formatBytes(1024), "1.00 KB");
    // The unit is chosen before rounding, so the last value below a MB shows as 1024.00 KB.
    EXPECT_EQ(formatBytes(1048575), "1024.00 KB");
    EXPECT_EQ(formatBytes(1048576), "1.00 MB");
    EXPECT_EQ(formatBytes(1LL << 40), "1.00 TB");
    EXPECT_EQ(formatThroughput(0), "0.00 B/Sec");
    EXPECT_EQ(formatThroughput(1536), "1.50 KB/Sec");
    // There is no unit above PB, so the number grows instead.
    EXPECT_EQ(formatThroughput(1024.0 * 1024 * 1024 * 1024 * 1024 * 1024), "1024.00 PB/Sec");
    EXPECT_EQ(formatTimer(0), "0 seconds");
    EXPECT_EQ(formatTimer(1), "1 second");
    EXPECT_EQ(formatTimer(3600), "1 hour");
    EXPECT_EQ(formatTimer(90061), "1 day, 1 hour, 1 minute, 1 second");
    EXPECT_EQ(formatTimer(172800), "2 days");
    // The largest 64-bit value is beyond the range that can be timed and reads as zero.
    EXPECT_EQ(formatTimer(~0ULL), "0 seconds");
}

TEST(Protocol, StringToProtocol) {
    // Case is ignored, but " tls" with its blank and the partial "ssl" match no alias and fall
    // back to "auto".
    for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{{"TLS", "sslvpn"},
                                                                           {"sslvpn", "sslvpn"},
                                                                           {"DtLs", "dtlsvpn"},
                                                                           {"WireGuard", "wireguard"},
                                                                           {" tls", "auto"},
                                                                           {"ssl", "auto"},
                                                                           {"", "auto"}})
        EXPECT_EQ(StringToProtocol(in), out) << in;
    EXPECT_EQ(ProtocolLabel("dtlsvpn"), "DTLS (UDP)");
    EXPECT_EQ(ProtocolString("x"), "Unknown Protocol");
    EXPECT_EQ(BrowserLabel("google-chrome"), "Google Chrome");
    EXPECT_EQ(BrowserLabel(""), "Default Browser");
}

TEST(Records, ProfileLeavesEmptyOptionalMembersOut) {
    VPNProfile p;
    p.clientCert = "ab";
    // The three required members appear even when empty, in the order in which ToJson writes them;
    // of the optional ones only the filled clientCert appears.
    EXPECT_EQ(ToCompact(p), R"({"name":"","server":"","host":"","clientCert":"ab"})");
    auto d = DecodeProfile(Json::parse(R"({"name":"n","extra":1,"password":"x"})"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->password, "x");
    // A member of the wrong type fails the whole record, whereas the unknown "extra" above is
    // ignored.
    EXPECT_FALSE(DecodeProfile(Json::parse(R"({"name":5})")));
    // The explicit string_view selects the overload that parses text; a bare literal could convert
    // to Json as well.
    EXPECT_FALSE(DecodeMessage(std::string_view(R"({"messageValues":["a"]})")));
}

TEST(Printers, ConnectionTunnelAllAndProxyPassword) {
    Connection c;
    c.tunnelAll = true;
    c.ipv4 = "203.0.113.5";
    std::string out = c.Print();
    // Only IPv4 has an address here, so the IPv6 row stays empty although tunnelAll is set.
    EXPECT_NE(out.find("IPv4 Routes     : TunnelAll Mode\nIPv6 Routes     : \n"), std::string::npos) << out;
    ProxySetting p;
    p.password = "12345";
    EXPECT_NE(p.Print().find("Password  : *****\n"), std::string::npos);
    Config cfg;
    // A browser value outside the table has to show the fallback label.
    cfg.useBrowser = "unlisted";
    EXPECT_NE(cfg.Print().find("| Default Browser |"), std::string::npos);
}

}  // namespace
}  // namespace models
