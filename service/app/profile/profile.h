// The profile store: the user's connection profiles in one JSON file, the profile requests of the
// local protocol, and the two operations the tunnel calls when a connection comes up.
//
// Every profile is its maker's (common/kv/owner.h): each request names the uid that asks, the file
// keeps each profile's owner ("owner" beside its members, absent for root's, so that a file written
// before owners reads as root's), and each user has a default profile of its own. A user lists
// only its own profiles, root every user's (the others' listed with their "owner"); names are unique
// and kMaxProfiles counted per owner, ids across the store.
//
// An id names one profile for good: a new profile gets the next number after every id the store has
// given ("nextId" beside "profiles" in the file, written only when it is not one more than the
// greatest stored id), so an id read before another user's delete and add never names someone
// else's profile; a request with the id of a profile that is gone is refused and changes nothing.
//
// Each owner's profiles fit its share of the file (kRootShareBytes, kMemberShareBytes, with all
// members' together within kMembersShareBytes), so no user's writes take the room of root's: a write
// that makes an owner's profiles larger than its share is refused, one that leaves them no larger
// than they were is not (nothing stored is ever cut or lost).
//
// Passwords and trusted server thumbprints are never stored: "password" and "trustCert" are blanked
// in every profile read from the file and in every profile before it is written.
//
// Lock: the store has one mutex of its own, held from the first read of the file to the last write
// of an operation. It is taken last (after the request lock, the tunnel state machine's lock and the
// application state's lock) and nothing but the log's locks is taken under it. The probe hook runs
// without it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/constants/constants.h"
#include "common/kv/error.h"
#include "common/kv/owner.h"
#include "common/tlv/tlv.h"
#include "service/app/connprofile/connprofile.h"

namespace profile {

inline constexpr const char* kProfileFile = "/etc/Veltrane/Koravel/Config/profile.json";
// Profiles whose name begins with this (case counts) are temporary: quick connects add them and the
// application state deletes them when a login or connection fails or ends.
inline constexpr std::string_view kTempProfilePrefix = "VeltraneTemp_";
inline constexpr std::size_t kMaxProfiles = 100;  // of each owner
inline constexpr std::string_view kDefaultPort = "443";
// A profile's name: not empty, valid UTF-8, at most this many bytes. Add refuses a name that breaks
// a rule, Edit a given name that does, and the probe a name that is not valid UTF-8.
inline constexpr std::size_t kMaxNameBytes = 255;
// The shares of the profiles file, counted as each profile's compact JSON and the file's layout around
// it (kProfileLayoutBytes). Root's share is what the whole file held before shares (room for
// kMaxProfiles profiles of a whole request frame each); a member's holds its kMaxProfiles profiles of
// some 5 KiB each, where a usual profile takes well under 1 KiB; the members' together hold 16 members
// at their whole shares, and as much as a file written before shares could hold of theirs.
inline constexpr std::size_t kRootShareBytes = std::size_t{8} << 20;
inline constexpr std::size_t kMemberShareBytes = std::size_t{512} << 10;
inline constexpr std::size_t kMembersShareBytes = std::size_t{8} << 20;
inline constexpr std::size_t kProfileLayoutBytes = 128;
static_assert(kRootShareBytes >= kMaxProfiles * (tlv::kMaxPayload + 1024));
// The most bytes the profiles file may hold: the shares and the file's own layout. A larger file is a
// broken store (every read fails), and a write that would make one is refused.
inline constexpr std::size_t kMaxStoreBytes = kRootShareBytes + kMembersShareBytes + 4096;
// The greatest id the store gives.
inline constexpr int kMaxProfileId = 999'999'999;
// The longest reply text: one frame less the signature and the echoed "ctx".
inline constexpr std::size_t kMaxReplyBytes = tlv::kMaxReplyBytes;

// The connection profile record and its JSON form, shared with the login's authentication actions.
using connprofile::Profile;
using connprofile::ProfileFromJson;
using connprofile::ToJson;

// The profile of a request {"profile": {...}}; "{}" gives an empty profile.
kv::Result<Profile> DecodeRequest(std::string_view request);

bool IsTemporaryProfile(std::string_view name);

// One login domain of the appliance, shared by the probe, the login and their replies. JSON
// members in this order: "domainId" and "portalName" only when non-empty, "domainType" and
// "domainName" always.
struct Domain {
    std::string domainId;
    std::string domainType;
    std::string domainName;
    std::string portalName;

    bool operator==(const Domain&) const = default;
};

nlohmann::ordered_json ToJson(const Domain& domain);
nlohmann::ordered_json ToJson(const std::vector<Domain>& domains);
// Absent and null members are empty (a null domain too); unknown members are ignored; a member of
// another JSON type is refused.
kv::Result<Domain> DomainFromJson(const nlohmann::ordered_json& json);
// The appliance's list of domains ("null" is an empty list). Fails with
// "unmarshal domain list failed: <cause>".
kv::Result<std::vector<Domain>> ParseDomainList(std::string_view body);

// The content of a profile reply. Each member is left out when absent or empty, except "profiles",
// which is written whenever it is set (an empty store lists as "profiles": []).
struct Content {
    std::optional<std::vector<Profile>> profiles;
    std::optional<Profile> profile;
    std::vector<Domain> domains;
    std::string id;
    // The server-certificate description, set by the probe.
    std::string thumbprint;
    std::string issueTo;
    std::string issueBy;
    std::string validFrom;
    std::string validTo;
    std::string certInfo;
    std::string rawCert;
    std::string defaultMessage;
    // Whose list "profiles" is: the profiles of any other owner are listed with their "owner".
    uid_t listedFor = kv::kRootUid;
};

// {"status":N,"content":{...}} written compactly; "{}" if it cannot be encoded.
std::string EncodeReply(constants::Status status, const Content& content);
// A failure reply whose "defaultMessage" is the translation of `messageId`.
std::string FailReply(constants::Status status, std::string_view messageId);

// A parsed server address: the address in textual form and the port given with it, if any.
struct ServerAddress {
    std::string ip;
    std::optional<std::uint16_t> port;
};

// "10.0.0.1", "10.0.0.1:4433", "vpn.example.com[:port]", "[2001:db8::1]", "[2001:db8::1]:8443";
// a bare IPv6 address, port 0 and ports above 65535 are refused. Names are asked of the system
// resolver and its first address is taken.
kv::Result<ServerAddress> ParseIPPort(std::string_view server);

// The server probe, run by Load for a profile with a name or a server. It gets the request text and
// the uid that asks, and returns the reply text; it runs without the store's lock (it calls LoadAll
// itself, for the asker's profiles).
using ProbeFn = std::function<std::string(std::string_view request, uid_t asker)>;

// The profile store over one file. The service's application object owns the store it serves with
// and hands it to the components that need it; a test makes its own.
class ProfileStore {
  public:
    ProfileStore() = default;
    ProfileStore(const ProfileStore&) = delete;
    ProfileStore& operator=(const ProfileStore&) = delete;

    // Start-up: creates the folder (0755) and the file (0600) when missing, writes an empty store
    // into an empty file, remembers the path and logs the profiles. A file that is not a valid store
    // is left as it is (every later read fails). On a failure to prepare the file the path stays
    // unremembered.
    bool Init(const std::string& path = kProfileFile);

    // The profiles of `owner`, in file order, with password and trustCert blanked.
    kv::Result<std::vector<Profile>> LoadAll(uid_t owner);

    void SetProbe(ProbeFn probe);

    // Request handlers: request JSON text in, compact reply JSON text out. An empty result means
    // the request could not be decoded (the dispatcher answers for it). `asker` is the uid of the
    // request: Load lists what it sees (its own, root's every one), Delete deletes what it sees, and
    // the others touch only the asker's own profiles (another's id is answered as an unknown one).
    // Add from an asker without a uid (kv::kNobodyUid) is refused: no profile of an unknown owner is
    // ever written.
    //
    // Load (code 0): without name and server, the list ("profiles"); with either, the probe. While
    // no probe is installed that answers status 1 (API_ERR) with the translation of
    // "profileQueryDomainFailed". The list always fits one frame (kMaxReplyBytes): when the whole
    // store would not, every text member longer than kMaxNameBytes is listed cut to that length (so
    // a name stored before the name rules can still be named to delete it), and a profile that
    // still does not fit is left out of that list (and logged): the asker's own profiles are given
    // the room first, so that what other users store never leaves one of the asker's out.
    std::string Load(std::string_view request, uid_t asker);
    // Add makes the new profile its owner's default; Delete of a default makes the first profile of
    // the same owner its default, or, for a temporary profile, the one that was the default when it
    // was added (when it is still there).
    std::string Add(std::string_view request, uid_t asker);                   // code 2
    std::string Delete(std::string_view request, uid_t asker);                // code 4
    std::string Edit(std::string_view request, uid_t asker);                  // code 6
    // Code 64; the tunnel calls it too, for the login's owner.
    std::string SwitchDefaultProfile(std::string_view request, uid_t asker);

    // The application state's clean-up at the end of a login or connection: deletes every temporary
    // profile of `owner` that is not managed, read from the store itself (never from a list reply,
    // which may leave profiles out), each as Delete does; the others' stay.
    void DeleteTemporaryProfiles(uid_t owner);

    // Called by the tunnel on entering CONNECTED: stores `username` (an empty one clears it) in the
    // profile of `owner` with that id; the password is never stored. False when the file cannot be
    // read or written or `owner` has no profile with that id.
    bool SaveUsernameAndPassword(uid_t owner, std::string_view id, std::string_view username);

  private:
    // Bytes of the store per owner, counted as the shares are.
    using Usage = std::map<uid_t, std::size_t>;
    static Usage usageOf(const std::vector<Profile>& list);

    // Reads the list; also raises nextId_ past every id the file holds or names.
    kv::Result<std::vector<Profile>> loadAllLocked();
    // Writes the list: refused when it makes an owner's profiles (or the members' together) larger
    // than both their share and what they took in `before`, the usage of the list as read.
    kv::Result<void> saveAllLocked(std::vector<Profile>& list, const Usage& before) const;
    // Removes the profile at `it`, makes the owner's next default as Delete does.
    void eraseLocked(std::vector<Profile>& list, std::vector<Profile>::iterator it);

    std::mutex mu_;     // the store's lock; see the top of this header for its place in the lock order
    std::string path_;  // remembered by Init; empty until then
    // Guarded by mu_: for each temporary profile added since start, the id of the profile that was
    // the default before it (empty: none). Deleting that temporary profile while it is the default
    // makes that one the default again, so a quick connect leaves the default as it found it.
    std::map<std::string, std::string> defaultBefore_;
    // Guarded by mu_: the id the next Add gives (see the top of this header).
    int nextId_ = 1;

    std::mutex probeMu_;  // guards only the probe hook
    ProbeFn probe_;
};

}  // namespace profile
