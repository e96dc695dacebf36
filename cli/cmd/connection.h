// The command group "connection": what its subcommands share. The trust dialogue, the domain
// choice and the save-anyway question serve both `add` and `edit`; the list request, the state
// gate and the prompts that end at the end of input serve all of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cmd/command.h"
#include "cli/internal/models/models.h"
#include "common/kv/error.h"

namespace cmd {

// Process-wide flags of the group, written at the start of an action.
struct ConnectionFlags {
    bool alwaysTrust = false;  // trust an untrusted server certificate without asking
    bool force = false;        // `add --force`
};
ConnectionFlags& connectionFlags();

inline constexpr std::string_view kUnreachable =
    "Server is unreachable or is not a valid Veltrane appliance.\n";
inline constexpr std::string_view kCertificates = "certificates";
inline constexpr std::string_view kSaml = "saml";

// A prompt and one word; std::nullopt at the end of input, after "Error: EOF" is printed.
std::optional<std::string> askWord(std::string_view prompt);

// Shows the certificate and asks whether to trust it: the reply's thumbprint after T, the error
// "Quit" after Q, the end of input as the error "EOF".
kv::Result<std::string> certChallenge(const models::ServerCert& cert);
// The domain chosen from the list (an empty one for "Choose During Login"), or the typed name of
// a "local" domain when the list is empty; std::nullopt at the end of input.
std::optional<models::Domain> selectDomain(const std::vector<models::Domain>& domains);
// The save-anyway question: true for Y, false for N; std::nullopt at the end of input.
std::optional<bool> doHandleServerUnreachable();

// The stored profiles; std::nullopt after a printed failure. With `contentMessage` a refusal shows
// the reply's "content.defaultMessage" when it has one, else the Status's display name. The caller's
// own profiles only, unless `everyOwner`: then also the other users' that root's list holds (each
// with its `owner`).
std::optional<std::vector<models::VPNProfile>> fetchProfiles(bool contentMessage = false,
                                                             bool everyOwner = false);

// Root's reach over the other users' entries: `--owner USER` names whose entry a delete means (a user
// name or a uid; absent: the caller's own), `--all` lists every user's entries with their owner.
inline constexpr std::string_view kOwnerFlag = "owner";
inline constexpr std::string_view kAllFlag = "all";
void addOwnerFlag(Command& c);
void addAllFlag(Command& c);
// The entry owner that `--owner` names: models::kOwnEntry when absent or when it names the caller
// itself; std::nullopt after a printed failure (no such user).
std::optional<std::int64_t> ownerOfFlag(Command& c);
// An entry's owner as a list shows it: the user name and uid ("kvmember (1000)"), the caller's own
// for models::kOwnEntry.
std::string ownerCell(std::int64_t owner);
// " of USER (UID)" for another user's entry, "" for the caller's own: what the delete's message adds.
std::string ofOwner(std::int64_t owner);

// True when the service refused the request because of its state (the reply has "state"): the
// state then goes to the login dialogue.
bool handToDialogueIfRefused(const std::string& reply);

// What a refused request (a profile's, a setting's) shows: the reply's "content.defaultMessage" (the
// service's translated text) when it is a non-empty text, else the display name of `status`.
std::string refusalText(std::string_view reply, std::int64_t status);
// The reply's "content.defaultMessage", escaped for the terminal, when it is a non-empty text.
std::optional<std::string> serviceMessage(std::string_view reply);

// {"profile": <profile>}
std::string profileBody(const models::VPNProfile& p);

// The profile (or server) probe: the reply's status, the reply and its JSON.
struct Probe {
    std::int64_t status = 0;
    std::string reply;
    models::Json json;
};
kv::Result<Probe> probe(const models::VPNProfile& p);

// The domain list of a probe reply's "content.domains" (absent: std::nullopt), or a decoding failure.
kv::Result<std::optional<std::vector<models::Domain>>> probeDomains(const models::Json& reply);
// The text of "content.profile.trustCert", or std::nullopt when absent or not a text.
std::optional<std::string> probeTrustCert(const models::Json& reply);
// The ServerCert of a reply's "content".
kv::Result<models::ServerCert> probeCert(const models::Json& reply);

// The help text of the flag "protocol": the display texts of auto, wireguard, sslvpn and dtlsvpn.
std::string protocolFlagHelp();
// The protocol check run before `add` and `edit`.
std::optional<std::string> checkProtocol(Command& c, const std::vector<std::string>&);

// The name `add --force` tries after a taken one: "name(n)" becomes "name(n+1)" (trailing blanks
// dropped), any other name gets "(1)" appended.
std::string nextForcedName(std::string_view name);

// True for the domain types whose login asks no user name.
bool hidesUsername(std::string_view domainType);

std::unique_ptr<Command> NewConnectionCommand();
std::unique_ptr<Command> newAddCommand();
std::unique_ptr<Command> newDelCommand();
std::unique_ptr<Command> newListCommand();
std::unique_ptr<Command> newDetailCommand();
std::unique_ptr<Command> newEditCommand();
void listProfiles(Command&, const std::vector<std::string>&);

}  // namespace cmd
