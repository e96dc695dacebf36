// `kvcli cert add|del|list`: the client certificates of the service's store. None of them checks the
// service's state first: the service answers these requests in every state.
#include "cli/cmd/cert.h"

#include <sys/stat.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>

#include "cli/cmd/connection.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/terminal.h"
#include "cli/internal/info/info.h"
#include "cli/internal/models/models.h"
#include "cli/internal/models/printable.h"
#include "cli/internal/models/table.h"
#include "common/jsontext/members.h"
#include "common/kv/base64.h"
#include "common/kv/files.h"
#include "common/tlv/tlv.h"

namespace cmd {
namespace {

using models::Json;

// The largest certificate file that `cert add` sends. The request carries the file in Base64 (four
// bytes for every three) in one frame of the local protocol, together with the password, the size
// and the signature: 47 KiB leave more than a kilobyte of the frame for those.
constexpr std::size_t kMaxCertFileBytes = 47 * 1024;
// Checked at compile time: 48128 bytes become 64172 in Base64, and with this reserve the frame
// must hold 65196. Raising the file limit past what the frame carries stops the build.
constexpr std::size_t kFrameReserve = 1024;
static_assert((kMaxCertFileBytes + 2) / 3 * 4 + kFrameReserve <= tlv::kMaxPayload);

// A text that held a secret, wiped when it goes.
struct Wiped {
    // Held in a struct so that the wipe runs on every return path. OPENSSL_cleanse is used because
    // a plain memset before the release could be optimised away.
    std::string text;
    ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

// The member at `a.b` of a reply, or null when absent.
const Json* member(const Json& j, const char* a, const char* b) {
    // The returned pointer points into `j`, which must outlive it. A level that is not an object
    // counts as absent.
    if (!j.is_object()) return nullptr;
    auto it = j.find(a);
    if (it == j.end() || !it->is_object()) return nullptr;
    auto jt = it->find(b);
    return jt == it->end() ? nullptr : &*jt;
}

// The caller's own certificates of a list reply, or with `everyOwner` also the other users' that
// root's list holds (each with its owner).
kv::Result<std::vector<models::ClientCert>> certificatesOf(const std::string& reply,
                                                           bool everyOwner = false) {
    auto j = models::ParseJson(reply);
    if (!j) return std::unexpected(j.error());
    const Json* list = member(*j, "content", "certificates");
    // A reply without a list is an empty list and not an error; only text that fails to parse is.
    if (!list) return std::vector<models::ClientCert>{};
    if (everyOwner) return models::DecodeList<models::ClientCert>(*list, models::DecodeClientCert);
    return models::DecodeOwnList<models::ClientCert>(*list, models::DecodeClientCert);
}

// A decimal integer that fits in 32 signed bits, with an optional sign.
std::optional<std::int32_t> parseId(const std::string& text) {
    // std::from_chars knows no plus sign, so one is removed first. That would turn "+-5" into a
    // valid "-5", which the last condition below refuses.
    std::string_view s = text;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::int32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Refuses empty text, a lone "+", trailing characters as in "12x" and values out of range such
    // as 2147483648.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || (text[0] == '+' && s.front() == '-'))
        return std::nullopt;
    return v;
}

// Checks the file before it asks for the password, so nobody types one for a file that is missing
// or too large. The password and the request that carries it sit in `Wiped` objects and are
// cleared however the function ends.
void addCert(Command& c, const std::vector<std::string>& args) {
    const std::string& path = args[0];
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            client::PrintFailure(fmt::format("Cert file '{}' not exists", path));
        } else {
            client::PrintFailure(fmt::format("Error: stat {}: {}\n", path, kv::ErrnoText(errno)));
        }
        return;
    }
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxCertFileBytes) {
        client::PrintFailure(fmt::format(
            "Error: the certificate file is too large for the local protocol: {} bytes, at most {}\n",
            st.st_size, kMaxCertFileBytes));
        return;
    }
    Wiped password{c.GetString("password")};
    // Only an empty or absent flag leads to the prompt. If the prompt yields nothing, the request
    // goes out with an empty password.
    if (password.text.empty()) {
        auto typed = client::ReadSecret(kCertPasswordPrompt);
        if (typed) password.text = std::move(*typed);
    }
    auto data = kv::ReadFile(path);
    if (!data) {
        client::PrintFailure(fmt::format("Error: {}\n", data.error().message));
        return;
    }
    Wiped body;
    {
        // `req` holds a further copy of the password, so it lives only in this block and that copy
        // is wiped before it goes.
        Json req = Json::object();
        req["certFile"] = kv::Base64Encode(*data);
        req["certPass"] = password.text;
        req["certSize"] = static_cast<std::int64_t>(st.st_size);
        // The replace handler turns invalid UTF-8 into U+FFFD; the default one would throw.
        body.text = req.dump(-1, ' ', false, Json::error_handler_t::replace);
        OPENSSL_cleanse(req["certPass"].get_ref<std::string&>().data(), password.text.size());
    }
    // A missing reply is a failure to reach the service; a refusal by the service arrives as a
    // reply with a non-zero status and is handled further down.
    auto reply = client::Request(constants::Message::AddCertificateRequest, body.text);
    if (!reply) {
        client::PrintFailure(fmt::format("Error: {}\n", reply.error().message));
        return;
    }
    if (client::StatusOf(*reply) == 0) {
        client::Print("Append a new certificate\n");
        return;
    }
    auto j = models::ParseJson(*reply);
    // `message` points into `j`, so both are kept to the end of the function. A reply that does
    // not parse or has no such member gets the general text instead.
    const Json* message = j ? member(*j, "content", "defaultMessage") : nullptr;
    if (message) {
        client::PrintFailure(
            fmt::format("Error: {}\n", message->is_string() ? message->get<std::string>() : ""));
    } else {
        client::PrintFailure("Error: Append certificate failed\n");
    }
}

// Deletes in two requests: the list is loaded to turn the id the user typed into a thumbprint, and
// the delete then names that thumbprint.
void deleteCert(Command& c, const std::vector<std::string>& args) {
    auto id = parseId(args[0]);
    if (!id) {
        client::PrintFailure("Certificate id must be a number!!!\n");
        return;
    }
    auto owner = ownerOfFlag(c);
    // Without an owner the command ends before any request is sent.
    if (!owner) return;
    auto reply = client::Request(constants::Message::LoadCertificatesRequest, "{}");
    if (!reply) {
        client::PrintFailure(fmt::format("Error: {}\n", reply.error().message));
        return;
    }
    if (client::StatusOf(*reply) != 0) {
        client::PrintFailure(fmt::format("Remove certificate that id = {} failed\n", *id));
        return;
    }
    // Decoded with every owner's entries, because the owner flag may name another user.
    auto list = certificatesOf(*reply, true);
    if (!list) {
        client::PrintFailure(fmt::format("Error: {}\n", list.error().message));
        return;
    }
    // The id of the caller's own certificate, or of the named owner's.
    const models::ClientCert* chosen = nullptr;
    for (const auto& cc : *list) {
        // The id alone does not decide: the owner must match too, so an id that belongs to someone
        // else is reported as not found.
        if (cc.id == *id && cc.owner == *owner) {
            chosen = &cc;
            break;
        }
    }
    if (!chosen) {
        client::PrintFailure(fmt::format("The specified certificate that id = {} is not found\n", *id));
        return;
    }
    // Named by its thumbprint and owner, the delete removes this certificate or, when another request
    // removed it meanwhile (the ids may have moved), nothing.
    Json body = {{"id", *id}, {"thumbprint", chosen->thumbprint}};
    // The owner is sent only for another user's certificate; leaving it out means the caller's
    // own.
    if (*owner != models::kOwnEntry) body["owner"] = *owner;
    auto deleted = client::Request(constants::Message::DeleteCertificateRequest,
                                   body.dump(-1, ' ', false, Json::error_handler_t::replace));
    if (!deleted) {
        client::PrintFailure(fmt::format("Error: {}\n", deleted.error().message));
        return;
    }
    // `chosen` points into `list`, which must stay unchanged up to here.
    const std::string named = fmt::format("CN = {}{}", models::Printable(chosen->subject), ofOwner(*owner));
    if (client::StatusOf(*deleted) != 0) {
        client::PrintFailure(fmt::format("Remove certificate that {} failed\n", named));
    } else {
        client::Print(fmt::format("Remove certificate that {} success\n", named));
    }
}

}  // namespace

// Formats seconds since the epoch as month/day/year in the machine's time zone. tm_mon counts from
// 0 and tm_year from 1900, so 0, 5 and 125 give 01/05/2025.
std::string ExpirationCell(std::int64_t expirationTime, std::time_t now) {
    std::time_t t = static_cast<std::time_t>(expirationTime);
    std::tm local{};
    ::localtime_r(&t, &local);
    std::string cell =
        fmt::format("{:02}/{:02}/{:04}", local.tm_mon + 1, local.tm_mday, local.tm_year + 1900);
    // The comparison is strict: at the very second of expiry the certificate is not yet marked.
    if (now > t) cell += " (Expired)";
    return cell;
}

namespace {

void listCerts(Command& c, const std::vector<std::string>&) {
    const bool all = c.GetBool(std::string(kAllFlag));
    auto reply = client::Request(constants::Message::LoadCertificatesRequest, "{}");
    if (!reply) {
        client::PrintFailure(fmt::format("Error: {}\n", reply.error().message));
        return;
    }
    if (client::StatusOf(*reply) != 0) {
        client::PrintFailure("Load certificates failed\n");
        return;
    }
    auto list = certificatesOf(*reply, all);
    if (!list) {
        client::PrintFailure(fmt::format("Error: {}\n", list.error().message));
        return;
    }
    models::Table t;
    t.header = {"Id", "Subject", "Issuer", "Expiration Time"};
    // The header and each row below gain the owner column under the same condition; the two must
    // change together to keep the columns aligned.
    if (all) t.header.push_back("Owner");
    // Read once, so all rows are judged against the same moment.
    std::time_t now = std::time(nullptr);
    for (const auto& cc : *list) {
        t.rows.push_back(
            {std::to_string(cc.id), cc.subject, cc.issuer, ExpirationCell(cc.expirationTime, now)});
        if (all) t.rows.back().push_back(ownerCell(cc.owner));
    }
    t.caption = fmt::format("Total {} certificates", list->size());
    client::Print(models::RenderTable(t));
}

}  // namespace

// Assembles the `cert` command and its three subcommands. Each one is configured completely before
// it is moved into the parent, which then owns it.
std::unique_ptr<Command> NewCertCommand() {
    auto cert = std::make_unique<Command>();
    cert->Use = "cert";
    cert->Short = "Use 'cert' command to manage your client certificates";
    cert->Long =
        "Veltrane Koravel authentication based on https\nprotocol, sometimes maybe the VPN server needs to "
        "check the "
        "client\ncertificate that is installed on user's device. Veltrane Koravel\nCli tool use 'cert' "
        "command to "
        "manage these certificates";
    // No action of its own: alone it shows its help, and a mistyped subcommand is refused.

    auto add = std::make_unique<Command>();
    add->Use = "add <certificate-file>";
    add->Aliases = {"append", "install"};
    add->Short = "Append a client certificate";
    add->Long = "Append a client certificate with 'cert add' command.";
    add->Example = cliinfo::Name + " cert add ./clientCert.p12 -p 740385";
    // Exactly one argument is required, which is why addCert reads args[0] without a check; `del`
    // relies on the same rule.
    add->Args = ArgRule::ExactArgs(1);
    add->StringFlag("password", 'p', "", "The password of certificate file");
    add->Run = addCert;

    auto del = std::make_unique<Command>();
    del->Use = "del <cert-id>";
    del->Aliases = {"remove", "delete"};
    del->Short = "Delete a certificate with id";
    del->Long = "Delete a client certificate with 'cert del' command.";
    del->Example = cliinfo::Name + " cert del 0\n" + cliinfo::Name + " cert del 2 --owner kvmember";
    del->Args = ArgRule::ExactArgs(1);
    // Registers the flag that deleteCert reads through ownerOfFlag.
    addOwnerFlag(*del);
    del->Run = deleteCert;

    auto list = std::make_unique<Command>();
    list->Use = "list";
    list->Short = "List all client certificates";
    list->Args = ArgRule::NoArgs();
    // listCerts reads this flag by kAllFlag; it widens the list to other owners and adds their
    // column.
    addAllFlag(*list);
    list->Run = listCerts;

    // The local pointers are empty after these moves, so any further setting of a subcommand
    // belongs above.
    cert->AddCommand(std::move(add));
    cert->AddCommand(std::move(del));
    cert->AddCommand(std::move(list));
    return cert;
}

}  // namespace cmd
