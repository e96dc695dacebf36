// The profile operations: the requests of the local protocol and the tunnel's two calls. Each one
// that changes the store checks its request, then reads, changes and writes back the list under the
// store's lock; Load lists the store cut to fit one reply frame.
#include "service/app/profile/profile.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "common/jsontext/jsontext.h"
#include "common/kv/utf8.h"
#include "service/app/profile/codec.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/mask/mask.h"

namespace profile {
namespace {

using constants::Status;
constexpr std::string_view kTrue = "true";
constexpr std::string_view kFalse = "false";
constexpr std::string_view kCertificatesType = "certificates";
constexpr std::string_view kSamlType = "saml";

// Message ids of the replies.
constexpr std::string_view kMsgLoadAllFailed = "profileLoadAllProfilesFailed";
constexpr std::string_view kMsgSwitchFailed = "profileSwitchDefaultProfileFailed";
constexpr std::string_view kMsgSaveAllFailed = "profileSaveAllProfileFailed";
constexpr std::string_view kMsgDuplicateName = "profileDuplicateName";
constexpr std::string_view kMsgInvalidServer = "profileInvalidServerAddress";
constexpr std::string_view kMsgExceedLimit = "profileExceedMaximumProfileNo";
constexpr std::string_view kMsgDeleteManaged = "profileDeleteManagedProfileFailed";
constexpr std::string_view kMsgDeleteById = "profileDeleteProfileByIdFailed";
constexpr std::string_view kMsgEditManaged = "profileEditManagedProfileFailed";
constexpr std::string_view kMsgEditFailed = "profileEditProfileFailed";
constexpr std::string_view kMsgQueryDomainFailed = "profileQueryDomainFailed";
constexpr std::string_view kMsgNameEmpty = "profileNameEmpty";
constexpr std::string_view kMsgNameInvalidUtf8 = "profileNameInvalidUtf8";
constexpr std::string_view kMsgNameTooLong = "profileNameTooLong";

using connprofile::kTextMembers;

// Logs the request (masked) and decodes it; nullopt means "no reply".
std::optional<Profile> decodeLogged(std::string_view what, std::string_view request) {
    if (logger::DebugMode()) logger::Debugf("{} request: {}", what, mask::MaskForLog(request));
    auto p = DecodeRequest(request);
    if (!p) {
        logger::Errorf("Failed to decode the {} request, the err is {}", what,
                       mask::ForLog(p.error().message));
        return std::nullopt;
    }
    return std::move(*p);
}

std::string okReply(Content content = {}) {
    return EncodeReply(Status::API_OK, content);
}

// The profile with that id that `asker` uses (its own).
Profile* findById(std::vector<Profile>& list, std::string_view id, uid_t asker) {
    for (auto& p : list) {
        if (p.id == id && kv::Uses(asker, p.owner)) return &p;
    }
    return nullptr;
}

// How many profiles `owner` has.
std::size_t countOf(const std::vector<Profile>& list, uid_t owner) {
    return static_cast<std::size_t>(
        std::ranges::count_if(list, [owner](const Profile& p) { return p.owner == owner; }));
}

// The default profile of `owner`, if it has one.
Profile* defaultOf(std::vector<Profile>& list, uid_t owner) {
    for (auto& p : list) {
        if (p.isDefault == kTrue && p.owner == owner) return &p;
    }
    return nullptr;
}

// Applies one member of an edit: `always` replaces even with an empty value.
void editMember(std::string_view id, const char* member, std::string& stored, const std::string& requested,
                bool always) {
    if (!always && requested.empty()) return;
    if (stored == requested) return;
    logger::Debugf("Profile (id={}) {} is changed from '{}' to '{}'", id, member,
                   mask::ForLog(stored, mask::kMaxLogTextOfTwo),
                   mask::ForLog(requested, mask::kMaxLogTextOfTwo));
    stored = requested;
}

// A request whose "profile.name" is not valid UTF-8. It is read from the request's own bytes: a
// JSON decoder refuses such a text as a whole, and a client that writes JSON with replacement
// characters would turn it into a name that differs from the one the user typed.
bool nameNotUtf8(std::string_view request) {
    auto raw = jsontext::StringValue(request, "profile.name");
    return raw && !kv::ValidUtf8(*raw);
}

// The message id of the rule that a decoded name breaks; empty names are the callers' business.
std::optional<std::string_view> nameFault(const std::string& name) {
    if (!kv::ValidUtf8(name)) return kMsgNameInvalidUtf8;
    if (name.size() > kMaxNameBytes) return kMsgNameTooLong;
    return std::nullopt;
}

// The encoded size of one listed profile, with the comma before it.
std::size_t listedSize(const Profile& p, uid_t shownTo) {
    return DumpCompact(ListedJson(p, shownTo)).size() + 1;
}

// The list as the reply carries it: all of it when it fits one frame; otherwise with every text
// member cut to kMaxNameBytes, and without the profiles that still do not fit. The room goes to
// `shownTo`'s own profiles first, then to the others', each in file order; the list keeps file order.
std::vector<Profile> listFitting(std::vector<Profile> list, uid_t shownTo) {
    Content empty;
    empty.profiles = std::vector<Profile>{};
    const std::size_t base = EncodeReply(Status::API_OK, empty).size();
    std::size_t total = base;
    for (const auto& p : list) total += listedSize(p, shownTo);
    if (total <= kMaxReplyBytes) return list;

    logger::Warnf("The profile list ({} bytes) does not fit one frame: long members are listed cut", total);
    std::vector<bool> kept(list.size(), false);
    total = base;
    for (const bool own : {true, false}) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            Profile& p = list[i];
            if ((p.owner == shownTo) != own) continue;
            for (const auto& m : kTextMembers) {
                std::string& value = p.*m.field;
                if (value.size() > kMaxNameBytes) value = std::string(kv::Utf8Prefix(value, kMaxNameBytes));
            }
            const std::size_t size = listedSize(p, shownTo);
            if (total + size > kMaxReplyBytes) {
                logger::Warnf("Profile (id={}) is left out of the list: the list would not fit one frame",
                              p.id);
                continue;
            }
            total += size;
            kept[i] = true;
        }
    }
    std::vector<Profile> fitting;
    for (std::size_t i = 0; i < list.size(); ++i)
        if (kept[i]) fitting.push_back(std::move(list[i]));
    return fitting;
}

}  // namespace

bool IsTemporaryProfile(std::string_view name) {
    return name.starts_with(kTempProfilePrefix);
}

void ProfileStore::SetProbe(ProbeFn probe) {
    std::lock_guard lock(probeMu_);
    probe_ = std::move(probe);
}

std::string ProfileStore::Load(std::string_view request, uid_t asker) {
    if (nameNotUtf8(request)) {
        logger::Errorf("Refused to probe a profile whose name is not valid UTF-8");
        return FailReply(Status::API_PROFILE_ERR, kMsgNameInvalidUtf8);
    }
    auto req = decodeLogged("Load profile", request);
    if (!req) return {};
    if (!req->name.empty() || !req->server.empty()) {
        ProbeFn probe;
        {
            std::lock_guard lock(probeMu_);
            probe = probe_;
        }
        if (!probe) return FailReply(Status::API_ERR, kMsgQueryDomainFailed);
        return probe(request, asker);
    }
    kv::Result<std::vector<Profile>> list;
    {
        std::lock_guard lock(mu_);
        list = loadAllLocked();
    }
    if (!list) return FailReply(Status::API_PROFILE_ERR, kMsgLoadAllFailed);
    std::erase_if(*list, [asker](const Profile& p) { return !kv::Sees(asker, p.owner); });
    Content c;
    c.profiles = listFitting(std::move(*list), asker);
    c.listedFor = asker;
    return okReply(std::move(c));
}

std::string ProfileStore::Add(std::string_view request, uid_t asker) {
    if (nameNotUtf8(request)) {
        logger::Errorf("Refused to add a profile whose name is not valid UTF-8");
        return FailReply(Status::API_PROFILE_ERR, kMsgNameInvalidUtf8);
    }
    auto req = decodeLogged("Add profile", request);
    if (!req) return {};
    if (req->name.empty()) {
        logger::Errorf("Refused to add a profile without a name");
        return FailReply(Status::API_PROFILE_NAME_EMPTY, kMsgNameEmpty);
    }
    if (auto fault = nameFault(req->name)) {
        logger::Errorf("Refused to add a profile whose name has {} bytes", req->name.size());
        return FailReply(Status::API_PROFILE_ERR, *fault);
    }
    if (asker == kv::kNobodyUid) {
        logger::Errorf("Refused to add a profile for a caller whose user is not known");
        return FailReply(Status::API_PROFILE_SAVE_FAILED, kMsgSaveAllFailed);
    }
    std::lock_guard lock(mu_);
    auto list = loadAllLocked();
    if (!list) return FailReply(Status::API_PROFILE_ERR, kMsgLoadAllFailed);
    if (countOf(*list, asker) >= kMaxProfiles || nextId_ > kMaxProfileId)
        return FailReply(Status::API_PROFILE_SAVE_FAILED, kMsgExceedLimit);
    const Usage usage = usageOf(*list);

    for (const auto& p : *list) {
        if (p.name == req->name && p.owner == asker)
            return FailReply(Status::API_PROFILE_NAME_DUPLICATE, kMsgDuplicateName);
    }
    // Never an id given before (see the header): an id a caller read stays that profile's.
    const int newId = nextId_;

    auto address = ParseIPPort(req->server);
    if (!address) {
        logger::Errorf("Failed to parse server {}, the err is {}",
                       mask::ForLog(req->server, mask::kMaxLogTextOfTwo),
                       mask::ForLog(address.error().message, mask::kMaxLogTextOfTwo));
        return FailReply(Status::API_PROFILE_SERV_FORMAT_INVALID, kMsgInvalidServer);
    }

    Profile added = std::move(*req);
    added.managed = false;
    added.id = std::to_string(newId);
    added.host = address->ip;
    added.port = address->port ? std::to_string(*address->port) : std::string(kDefaultPort);
    added.owner = asker;
    std::string before;
    if (Profile* old = defaultOf(*list, asker)) {
        old->isDefault = kFalse;
        before = old->id;
    }
    added.isDefault = kTrue;
    const bool temporary = IsTemporaryProfile(added.name);
    list->push_back(std::move(added));

    ++nextId_;
    if (!saveAllLocked(*list, usage)) {
        --nextId_;
        return FailReply(Status::API_PROFILE_SAVE_FAILED, kMsgSaveAllFailed);
    }
    std::string id = std::to_string(newId);
    if (temporary)
        defaultBefore_[id] = std::move(before);
    else
        defaultBefore_.erase(id);
    logger::Infof("Add profile (id={}) successfully.", id);
    Content c;
    c.id = id;
    return okReply(std::move(c));
}

std::string ProfileStore::Delete(std::string_view request, uid_t asker) {
    auto req = decodeLogged("Delete profile", request);
    if (!req) return {};
    if (req->managed) return FailReply(Status::API_PROFILE_DELETE_FAILED, kMsgDeleteManaged);
    std::lock_guard lock(mu_);
    auto list = loadAllLocked();
    if (!list) return FailReply(Status::API_PROFILE_DELETE_FAILED, kMsgLoadAllFailed);
    const Usage usage = usageOf(*list);

    // The id names one profile for good: one that is gone is refused, never another in its place.
    auto it = list->begin();
    while (it != list->end() && (it->id != req->id || !kv::Sees(asker, it->owner))) ++it;
    if (it == list->end()) {
        logger::Errorf("Failed to delete profile (id={}): no such profile of the caller's", req->id);
        return FailReply(Status::API_PROFILE_DELETE_FAILED, kMsgDeleteById);
    }
    if (it->managed) return FailReply(Status::API_PROFILE_DELETE_FAILED, kMsgDeleteManaged);
    eraseLocked(*list, it);

    if (!saveAllLocked(*list, usage)) return FailReply(Status::API_PROFILE_SAVE_FAILED, kMsgSaveAllFailed);
    defaultBefore_.erase(req->id);
    logger::Infof("Delete profile (id={}) successfully.", req->id);
    return okReply();
}

void ProfileStore::eraseLocked(std::vector<Profile>& list, std::vector<Profile>::iterator it) {
    bool wasDefault = it->isDefault == kTrue;
    const uid_t owner = it->owner;
    std::string before;
    if (auto remembered = defaultBefore_.find(it->id);
        remembered != defaultBefore_.end() && IsTemporaryProfile(it->name))
        before = remembered->second;
    list.erase(it);
    // The owner's next default: the remembered one when it is still the owner's, else its first.
    if (wasDefault) {
        Profile* next = before.empty() ? nullptr : findById(list, before, owner);
        for (auto p = list.begin(); next == nullptr && p != list.end(); ++p)
            if (p->owner == owner) next = &*p;
        if (next != nullptr) next->isDefault = kTrue;
    }
}

void ProfileStore::DeleteTemporaryProfiles(uid_t owner) {
    std::lock_guard lock(mu_);
    auto list = loadAllLocked();
    if (!list) return;
    const Usage usage = usageOf(*list);
    std::vector<std::string> deleted;
    for (auto it = list->begin(); it != list->end();) {
        if (it->owner != owner || it->managed || !IsTemporaryProfile(it->name)) {
            ++it;
            continue;
        }
        logger::Debugf("Delete temporary profile '{}'", mask::ForLog(it->name));
        deleted.push_back(it->id);
        const auto at = it - list->begin();
        eraseLocked(*list, it);
        it = list->begin() + at;
    }
    if (deleted.empty()) return;
    if (!saveAllLocked(*list, usage)) return;
    for (const auto& id : deleted) {
        defaultBefore_.erase(id);
        logger::Infof("Delete profile (id={}) successfully.", id);
    }
}

std::string ProfileStore::Edit(std::string_view request, uid_t asker) {
    if (nameNotUtf8(request)) {
        logger::Errorf("Refused to give a profile a name that is not valid UTF-8");
        return FailReply(Status::API_PROFILE_UPDATE_FAILED, kMsgNameInvalidUtf8);
    }
    auto req = decodeLogged("Edit profile", request);
    if (!req) return {};
    if (req->managed) return FailReply(Status::API_PROFILE_UPDATE_FAILED, kMsgEditManaged);
    std::lock_guard lock(mu_);
    auto list = loadAllLocked();
    if (!list) return FailReply(Status::API_PROFILE_UPDATE_FAILED, kMsgLoadAllFailed);
    const Usage usage = usageOf(*list);
    Profile* stored = findById(*list, req->id, asker);
    if (stored == nullptr) {
        logger::Errorf("Failed to edit profile (id={}): no such profile of the caller's", req->id);
        return FailReply(Status::API_PROFILE_UPDATE_FAILED, kMsgEditFailed);
    }
    if (stored->managed) return FailReply(Status::API_PROFILE_UPDATE_FAILED, kMsgEditManaged);
    // A new name must keep the rules. An empty one keeps the stored name, and the stored name itself
    // is carried along by every edit, also one stored before the rules.
    if (!req->name.empty() && req->name != stored->name) {
        if (auto fault = nameFault(req->name)) {
            logger::Errorf("Refused to give profile (id={}) a name of {} bytes", req->id, req->name.size());
            return FailReply(Status::API_PROFILE_UPDATE_FAILED, *fault);
        }
    }

    const std::string& id = req->id;
    editMember(id, "default", stored->isDefault, req->isDefault, true);
    editMember(id, "name", stored->name, req->name, false);
    if (!req->server.empty() && req->server != stored->server) {
        editMember(id, "server", stored->server, req->server, false);
        // A server that does not parse is stored all the same; it keeps the old host.
        auto address = ParseIPPort(req->server);
        if (!address)
            logger::Debugf("Failed to parse server {}, the err is {}",
                           mask::ForLog(req->server, mask::kMaxLogTextOfTwo),
                           mask::ForLog(address.error().message, mask::kMaxLogTextOfTwo));
        if (address && address->ip != stored->host) editMember(id, "host", stored->host, address->ip, true);
        std::string port =
            address && address->port ? std::to_string(*address->port) : std::string(kDefaultPort);
        editMember(id, "port", stored->port, port, true);
    }
    editMember(id, "username", stored->username, req->username, true);
    if (stored->password != req->password) {
        logger::Debugf("Profile (id={}) password is changed", id);
        stored->password = req->password;
    }
    editMember(id, "domain", stored->domain, req->domain, true);
    if (stored->domainType != req->domainType) {
        editMember(id, "domainType", stored->domainType, req->domainType, true);
        // These domain types log in without user name and password.
        if (stored->domainType == kCertificatesType || stored->domainType == kSamlType) {
            stored->username.clear();
            stored->password.clear();
        }
    }
    editMember(id, "protocol", stored->protocol, req->protocol, false);
    editMember(id, "clientCert", stored->clientCert, req->clientCert, true);
    editMember(id, "trustCert", stored->trustCert, req->trustCert, false);
    editMember(id, "connectNoticeMD5", stored->connectNoticeMD5, req->connectNoticeMD5, false);

    if (!saveAllLocked(*list, usage)) return FailReply(Status::API_PROFILE_UPDATE_FAILED, kMsgSaveAllFailed);
    logger::Infof("Edit profile (id={}) successfully.", id);
    return okReply();
}

std::string ProfileStore::SwitchDefaultProfile(std::string_view request, uid_t asker) {
    auto req = decodeLogged("Select profile", request);
    if (!req) return {};
    if (req->isDefault == kTrue) return okReply();
    std::lock_guard lock(mu_);
    auto list = loadAllLocked();
    if (!list) return FailReply(Status::API_PROFILE_ERR, kMsgLoadAllFailed);
    const Usage usage = usageOf(*list);
    // Another user's id is answered as an unknown one, whatever the asker's own profiles are.
    Profile* target = findById(*list, req->id, asker);
    if (target == nullptr) return FailReply(Status::API_PROFILE_ERR, kMsgSwitchFailed);
    if (countOf(*list, asker) < 2) return okReply();
    Profile* oldDefault = defaultOf(*list, asker);
    if (target->isDefault == kTrue) return okReply();
    if (target->isDefault == kFalse) {
        target->isDefault = kTrue;
    } else {
        logger::Errorf("Unsupport default value {} for profile id {}", target->isDefault, target->id);
    }
    if (oldDefault != nullptr) oldDefault->isDefault = kFalse;

    if (!saveAllLocked(*list, usage)) return FailReply(Status::API_PROFILE_ERR, kMsgSaveAllFailed);
    return okReply();
}

bool ProfileStore::SaveUsernameAndPassword(uid_t owner, std::string_view id, std::string_view username) {
    logger::Debugf("Save username {} for profile id {}", mask::ForLog(username), id);
    std::lock_guard lock(mu_);
    auto list = loadAllLocked();
    if (!list) return false;
    const Usage usage = usageOf(*list);
    Profile* p = findById(*list, id, owner);
    if (p == nullptr) {
        // The owner's own last id: another user's ids are not the owner's to read in the log.
        std::string last;
        for (const auto& q : *list)
            if (q.owner == owner) last = q.id;
        // A connection made without a stored profile (a quick connection) has no id: nothing to save.
        if (id.empty()) {
            logger::Debugf(
                "Failed to find matched profile id, the maximum profile id is {}, actuail id is {}", last,
                id);
        } else {
            logger::Errorf(
                "Failed to find matched profile id, the maximum profile id is {}, actuail id is {}", last,
                id);
        }
        return false;
    }
    p->username = std::string(username);
    p->password.clear();
    return static_cast<bool>(saveAllLocked(*list, usage));
}

}  // namespace profile
