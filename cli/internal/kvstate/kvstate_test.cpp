/*
 * Compares the handler table and the authenticator-app binding text with written-out expectations.
 * The first test covers the order of the handlers and the states they accept, the second the
 * address and printout for several labels and for a key too long to draw.
 */
#include "cli/internal/kvstate/dispatcher.h"

#include <gtest/gtest.h>

#include "cli/internal/kvstate/otp.h"

namespace kvstate {
namespace {

using constants::State;

// The list is the contract: a handler that is added, moved or given another state must be changed
// here too.
TEST(Handlers, FixedOrderAndStates) {
    const std::vector<std::pair<std::string, std::vector<State>>> want = {
        {"preLogonHandler", {State::LOGGING}},
        {"successHandler", {State::LOGON_SUCCESS}},
        {"connectionHandler",
         {State::CONNECTING, State::DISCONNECTING, State::CONNECTED, State::DISCONNECTED}},
        {"pdaHandler", {State::NEED_PDA, State::NEED_PDA_REG}},
        {"epcHandler", {State::NEED_EPC}},
        {"clientCertHandler", {State::NEED_CERT}},
        {"samlHandler", {State::NEED_SAML, State::NEED_SAML_INFO}},
        {"duoHandler", {State::DUO}},
        {"smartCardHandler", {State::NEED_CERT_PIN}},
        {"failureHandler", {State::CONNECTING_FAILED}},
        {"tfaHandler",
         {State::NEED_CHALLENGE, State::NEED_NEW_PIN, State::NEED_SYS_PIN, State::NEED_NEXT_PIN,
          State::NEED_AUTH}},
        {"otpHandler",
         {State::NEED_OTP, State::NEED_TOTP, State::NEED_TOTP_BIND, State::NO_TOTP_BIND,
          State::NEED_BACKUPCODE, State::NEED_SMS, State::OTP_FAILED}},
        {"changePassHandler", {State::NEED_CHANGE_PASS, State::PASSWD_CHANGED}},
        {"idleHandler", {State::IDLE}},
        {"sloHandler", {State::NEED_SEND_SLO}},
        {"connectNoticeHandler", {State::CONNECT_NOTICE}},
    };
    const auto& table = Handlers();
    // Has to stop the test on a mismatch, because the loop below indexes the table with the size
    // of the expected list.
    ASSERT_EQ(table.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(table[i]->Name(), want[i].first) << i;
    // Every State is accepted by exactly the listed handler, and the unlisted ones by none.
    for (std::uint64_t s = 0; s <= 10000; ++s) {
        // Collects all names and not just the first, so a state claimed by two handlers gives two
        // entries and fails the comparison.
        std::vector<std::string> accepting;
        auto d = Dispatcher::WithState(s);
        for (const auto& h : table)
            if (h->shouldHandle(d)) accepting.emplace_back(h->Name());
        // Stays empty for a number that is in no list, which is how the loop shows that unlisted
        // states have no handler.
        std::vector<std::string> expected;
        for (const auto& [name, states] : want)
            for (auto st : states)
                if (static_cast<std::uint64_t>(st) == s) expected.push_back(name);
        EXPECT_EQ(accepting, expected) << "state " << s;
    }
}

// The three labels are one with two colons, one with none and one whose only colon is its first
// character. Only the first yields an issuer.
TEST(TotpBinding, LabelSplitAndUri) {
    struct Case {
        std::string label, uri, issuer;
    };
    for (const auto& c : std::vector<Case>{
             {"Acme:VPN:alice",
              "otpauth://totp/alice?secret=K&digits=6&algorithm=SHA1&period=30&issuer=Acme:VPN", "Acme:VPN"},
             {"alice", "otpauth://totp/alice?secret=K&digits=6&algorithm=SHA1&period=30", ""},
             {":alice", "otpauth://totp/:alice?secret=K&digits=6&algorithm=SHA1&period=30", ""}}) {
        // The values follow the member order of the record: label, key, digits, algorithm, period.
        totpBindInfo b{c.label, "K", 6, "SHA1", 30};
        std::string issuer;
        EXPECT_EQ(ProvisioningURI(b, &issuer), c.uri);
        EXPECT_EQ(issuer, c.issuer);
        std::string text = BindInfoText(b);
        // Both sides are truth values: the Issuer line must appear for a label with an issuer and
        // must be absent for the others.
        EXPECT_EQ(text.find("Issuer     : ") != std::string::npos, !c.issuer.empty()) << text;
    }
    // Too long for any QR version: the lines come without the code.
    totpBindInfo huge{"alice", std::string(5000, 'K'), 6, "SHA1", 30};
    std::string text = BindInfoText(huge);
    // U+2588 is the full block character, so its absence shows that no code was drawn, while the
    // next check shows that the text lines survived.
    EXPECT_EQ(text.find("\u2588"), std::string::npos);
    EXPECT_NE(text.find("Algorithm  : SHA1\nPeriod     : 30\n"), std::string::npos);
}

}  // namespace
}  // namespace kvstate
