/*
 * Runs the one-time-password step of a login. The handler shows the server's message, queries the
 * offered methods, prints a binding when the state asks for one, and then repeats a question until
 * the user enters a passcode, changes the method or quits. Methods and bindings are fetched by
 * direct requests within the step, while the passcode or the chosen method is returned as the next
 * action. The binding text is built by functions outside the handler, so it can be produced
 * without a dialogue.
 */
#include <fmt/format.h>

#include "cli/internal/client/client.h"
#include "cli/internal/client/terminal.h"
#include "cli/internal/kvstate/common.h"
#include "cli/internal/kvstate/handlers.h"
#include "cli/internal/kvstate/otp.h"
#include "cli/internal/models/printable.h"
#include "cli/internal/utils/utils.h"
#include "common/jsontext/members.h"

namespace kvstate {

// Adds the numbers as they were received: App 1 and Sms 1 give 2, which is what makes the handler
// offer a change of method.
int otpMethods::Count() const {
    return App + BackupCode + Email + Sms;
}

std::string ProvisioningURI(const totpBindInfo& b, std::string* issuerOut) {
    std::string issuer, account = b.Label;
    // Searching from the end lets an issuer contain colons. For "A:B:carol" the last colon is at
    // index 3, so the issuer is "A:B" and the account "carol". A colon at index 0 has no issuer
    // before it, so that label stays whole.
    auto colon = b.Label.rfind(':');
    if (colon != std::string::npos && colon > 0) {
        issuer = b.Label.substr(0, colon);
        account = b.Label.substr(colon + 1);
    }
    // Written in every case, so a caller's string is emptied when the label has no issuer.
    if (issuerOut) *issuerOut = issuer;
    if (!issuer.empty())
        return fmt::format("otpauth://totp/{}?secret={}&digits={}&algorithm={}&period={}&issuer={}", account,
                           b.Key, b.DigitsLength, b.Algorithm, b.Period, issuer);
    return fmt::format("otpauth://totp/{}?secret={}&digits={}&algorithm={}&period={}", b.Label, b.Key,
                       b.DigitsLength, b.Algorithm, b.Period);
}

std::string BindInfoText(const totpBindInfo& b) {
    std::string issuer;
    std::string uri = ProvisioningURI(b, &issuer);
    std::string out = "------ App Bind Information -----\n";
    // A failed drawing only leaves out the picture; the lines below still give the user the key to
    // type in by hand.
    if (auto qr = cliutils::RenderQR(uri)) out += *qr;
    // Names are padded to ten characters to line up the colons, so "Key" gets seven spaces of
    // padding. Text from the server goes through Printable here, while the QR code above holds the
    // address unchanged.
    out += fmt::format("{:<10} : {}\n", "Algorithm", models::Printable(b.Algorithm));
    out += fmt::format("{:<10} : {}\n", "Period", b.Period);
    out += fmt::format("{:<10} : {}\n", "Key", models::Printable(b.Key));
    if (!issuer.empty()) out += fmt::format("{:<10} : {}\n", "Issuer", models::Printable(issuer));
    out += "---------------------------------\n";
    return out;
}

namespace detail {
namespace {

using constants::Message;
using constants::State;

// Compares numbers and not enumerators, since the dispatcher holds the state as it was received.
bool is(std::uint64_t v, State s) {
    return v == static_cast<std::uint64_t>(s);
}

// Reads a top-level member of a direct reply into a record: std::nullopt after a printed failure.
std::optional<models::Json> directMember(Message m, const char* name) {
    auto reply = client::Request(m, "{}");
    if (!reply) {
        PrintError(reply.error().message);
        return std::nullopt;
    }
    if (!CheckStatus(*reply)) return std::nullopt;
    auto j = models::ParseJson(*reply);
    // A reply that does not parse and one without the member both end up as a null pointer and
    // share the message below.
    const models::Json* v = j ? Member(*j, name) : nullptr;
    if (!v) {
        PrintError(fmt::format("the reply has no member \"{}\"", name));
        return std::nullopt;
    }
    // Returned as a copy, because the pointer leads into the parsed reply, which is gone once the
    // function returns.
    return *v;
}

std::optional<otpMethods> queryMethods() {
    auto j = directMember(Message::QueryOtpMethodsRequest, "methods");
    if (!j) return std::nullopt;
    otpMethods m;
    jsontext::Members r(*j, "the methods");
    r.Int("app", m.App).Int("backupcode", m.BackupCode).Int("email", m.Email).Int("sms", m.Sms);
    // The chained reads are checked once at their end, so a record with a bad member is not handed
    // on half filled.
    if (r.Error()) {
        PrintError(r.Error()->message);
        return std::nullopt;
    }
    return m;
}

// False means that no binding was shown; both calls in the handler then cancel the login.
bool doTotpBind() {
    auto j = directMember(Message::TotpBindRequest, "bindinfo");
    if (!j) return false;
    totpBindInfo b;
    jsontext::Members r(*j, "the binding");
    r.Text("label", b.Label)
        .Text("key", b.Key)
        .Int("digitsLength", b.DigitsLength)
        .Text("algorithm", b.Algorithm)
        .Int("period", b.Period);
    if (r.Error()) {
        PrintError(r.Error()->message);
        return false;
    }
    client::Print(BindInfoText(b));
    return true;
}

// The method that a State stands for, which the menu does not offer again.
std::string_view currentMethod(std::uint64_t state) {
    // OTP_FAILED has no method here and yields the empty text, which equals no option, so the menu
    // then lists all offered methods.
    switch (static_cast<State>(state)) {
        case State::NEED_OTP:
            return "email";
        case State::NEED_TOTP:
        case State::NEED_TOTP_BIND:
        case State::NO_TOTP_BIND:
            return "app";
        case State::NEED_BACKUPCODE:
            return "backupcode";
        case State::NEED_SMS:
            return "sms";
        default:
            return "";
    }
}

Step switchOTPMethod(Dispatcher& d) {
    // Queried anew and not passed in, so the menu shows what the server offers at this moment.
    auto methods = queryMethods();
    if (!methods) return Cancel();
    struct Option {
        const char* method;
        int offered;
        const char* text;
        char letter;
    };
    // One table feeds both the menu text and the accepted letters. With app and sms offered in
    // state NEED_SMS, the menu reads "[A]App  [Q]Quit".
    const Option options[] = {{"app", methods->App, "[A]App  ", 'A'},
                              {"email", methods->Email, "[E]Email  ", 'E'},
                              {"sms", methods->Sms, "[S]Short Message  ", 'S'},
                              {"backupcode", methods->BackupCode, "[B]Backup Code  ", 'B'}};
    const std::string_view current = currentMethod(d.state);
    for (;;) {
        std::string menu = "\nSelect OTP Method (";
        for (const auto& o : options)
            if (o.offered == 1 && current != o.method) menu += o.text;
        menu += "[Q]Quit): ";
        auto answer = AskWord(menu);
        if (!answer) return EndOfInput();
        if (IsLetter(*answer, 'Q')) return Cancel();
        for (const auto& o : options) {
            // The condition must match the one that built the menu, so the letter of a hidden
            // method is ignored and the menu is asked again.
            if (o.offered == 1 && current != o.method && IsLetter(*answer, o.letter)) {
                models::Json body = {{"otpMethod", o.method}};
                return Step::Send(NewAction(Message::SelectOtpMethodRequest, body.dump()));
            }
        }
    }
}

class OtpHandler : public SetHandler {
  public:
    OtpHandler()
        : SetHandler("otpHandler",
                     {State::NEED_OTP, State::NEED_TOTP, State::NEED_TOTP_BIND, State::NO_TOTP_BIND,
                      State::NEED_BACKUPCODE, State::NEED_SMS, State::OTP_FAILED}) {}

    Step handle(const models::KvResponse& r, Dispatcher& d) const override {
        ShowMessageLine(r.content);
        auto methods = queryMethods();
        // Without the methods the right question cannot be chosen, so the login is canceled.
        if (!methods) return Cancel();
        const bool bind = is(d.state, State::NEED_TOTP_BIND);
        // The binding is shown before the question, because the user needs it in the app to get a
        // passcode at all.
        if (bind && !doTotpBind()) return Cancel();
        // From two methods on there is another one to change to.
        const bool many = methods->Count() >= 2;
        const bool noInput = is(d.state, State::NO_TOTP_BIND) || is(d.state, State::OTP_FAILED);
        std::string question;
        if (!many)
            question = bind ? "Do you want to proceed? (I:Input Passcode, R:Refresh QR code, Q:Quit)"
                            : "Do you want to proceed? (I:Input Passcode, Q:Quit)";
        else if (bind)
            question =
                "Do you want to proceed? (C:Change Method, I:Input Passcode, R:Refresh QR code, Q:Quit)";
        else if (noInput)
            question = "Do you want to proceed? (C:Change Method, Q:Quit)";
        else
            question = "Do you want to proceed? (C:Change Method, I:Input Passcode, Q:Quit)";
        for (;;) {
            auto answer = AskWord(question);
            if (!answer) return EndOfInput();
            if (IsLetter(*answer, 'Q')) return Cancel();
            if (many && IsLetter(*answer, 'C')) return switchOTPMethod(d);
            // Each R fetches a binding from the server again and prints it in place of redrawing
            // the earlier one, then returns to the same question.
            if (bind && IsLetter(*answer, 'R')) {
                if (!doTotpBind()) return Cancel();
                continue;
            }
            // The only way out of the loop that leads to the passcode prompt.
            if (!noInput && IsLetter(*answer, 'I')) break;
        }
        auto code = AskWord("Input the passcode: ");
        if (!code) return EndOfInput();
        models::Json body = {{"password", *code}};
        // By default dump throws on text that is not valid UTF-8. With the replace handler a stray
        // byte typed by the user becomes a replacement character and the request is still sent.
        return Step::Send(NewAction(Message::OtpAuthRequest,
                                    body.dump(-1, ' ', false, models::Json::error_handler_t::replace)));
    }
};

}  // namespace
}  // namespace detail

// The qualified name defines the function that handlers.h declares in the inner namespace, which
// is already closed here.
std::unique_ptr<StateHandler> detail::NewOtpHandler() {
    return std::make_unique<OtpHandler>();
}

}  // namespace kvstate
