// The store's file: made at start-up when missing, read and decoded for every operation, encoded
// and written back whole. Secrets are blanked on the way in and on the way out.
#include "service/app/profile/profile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>

#include "common/jsontext/members.h"
#include "common/kv/files.h"
#include "common/kv/unique_fd.h"
#include "service/app/profile/codec.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/mask/mask.h"

namespace profile {
namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0755;
// The empty store, as the file holds it.
constexpr std::string_view kEmptyStore = "{\n\t\"profiles\": []\n}";

void blankSecrets(std::vector<Profile>& list) {
    for (auto& p : list) {
        p.password.clear();
        p.trustCert.clear();
    }
}

// The number of an id the store gave, 0 for any other id.
int idNumber(std::string_view id) {
    if (id.empty() || id.size() > 9) return 0;
    int n = 0;
    for (char c : id) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + (c - '0');
    }
    return n;
}

// The profiles of the store's text: an object whose "profiles" is a list (absent or null: none).
// `nextId` is raised to the file's "nextId" (a file written before it has none: ignored, as is one
// that is no number the store gives).
kv::Result<std::vector<Profile>> decodeStore(std::string_view text, int& nextId) {
    auto doc = jsontext::Parse(text);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->is_object()) return kv::Fail("the profiles file holds no JSON object");
    if (auto n = doc->find(kNextIdMember); n != doc->end() && n->is_number_unsigned()) {
        const auto value = n->get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(kMaxProfileId) + 1)
            nextId = std::max(nextId, static_cast<int>(value));
    }
    auto it = doc->find(kProfilesMember);
    if (it == doc->end()) return std::vector<Profile>{};
    return jsontext::DecodeList<Profile>(*it, StoredFromJson);
}

// The greatest id a list holds.
int greatestId(const std::vector<Profile>& list) {
    int greatest = 0;
    for (const auto& p : list) greatest = std::max(greatest, idNumber(p.id));
    return greatest;
}

// Creates the folder and the file when missing and writes the empty store into an empty file.
bool checkCfgF(const std::string& path) {
    std::string dir = kv::DirName(path);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        if (auto made = kv::MakeDirs(dir, kFolderMode); !made) {
            logger::Errorf("Mkdir config path {}, err {}", dir, made.error());
            return false;
        }
    }
    // Only a regular file is read (a FIFO or a device at the path is a broken store), and only up to
    // the store's bound. An existing file is opened for reading only, so that a read-only folder
    // still serves every read; only a missing one is created.
    auto fd = kv::OpenRegularFile(path, O_RDONLY);
    if (!fd && fd.error().code == ENOENT) fd = kv::OpenRegularFile(path, O_RDWR | O_CREAT, kFileMode);
    if (!fd) {
        logger::Errorf("Failed to open {}, the err is {}", path, fd.error());
        return false;
    }
    auto text = kv::ReadAtMost(fd->Get(), kMaxStoreBytes, path);
    fd->Reset();
    if (!text) {
        logger::Errorf("Failed to read {}, the err is {}", path, text.error());
        return false;
    }
    if (text->empty()) {
        if (auto w = kv::WriteFileAtomic(path, kEmptyStore, kFileMode); !w) {
            logger::Errorf("Failed to initialise {}, the err is {}", path, w.error());
            return false;
        }
    }
    return true;
}

}  // namespace

kv::Result<std::vector<Profile>> ProfileStore::loadAllLocked() {
    auto text = kv::ReadRegularFile(path_, kMaxStoreBytes);
    if (!text) {
        logger::Errorf("Failed to load {}, the err is {}", path_, text.error());
        return std::unexpected(text.error());
    }
    auto list = decodeStore(*text, nextId_);
    if (!list) {
        logger::Errorf("Failed to decode {}, the err is {}", path_, list.error());
        return list;
    }
    nextId_ = std::max(nextId_, greatestId(*list) + 1);
    blankSecrets(*list);
    return list;
}

ProfileStore::Usage ProfileStore::usageOf(const std::vector<Profile>& list) {
    Usage usage;
    for (const auto& p : list)
        usage[p.owner] += DumpCompact(ListedJson(p, kv::kRootUid)).size() + kProfileLayoutBytes;
    return usage;
}

kv::Result<void> ProfileStore::saveAllLocked(std::vector<Profile>& list, const Usage& before) const {
    blankSecrets(list);
    const Usage after = usageOf(list);
    const auto was = [&before](uid_t owner) {
        auto it = before.find(owner);
        return it == before.end() ? std::size_t{0} : it->second;
    };
    std::size_t members = 0, membersBefore = 0;
    for (const auto& [owner, bytes] : before)
        if (owner != kv::kRootUid) membersBefore += bytes;
    for (const auto& [owner, bytes] : after) {
        if (owner != kv::kRootUid) members += bytes;
        const std::size_t share = owner == kv::kRootUid ? kRootShareBytes : kMemberShareBytes;
        if (bytes > share && bytes > was(owner)) {
            auto error =
                kv::Error(fmt::format("the profiles of uid {} would take {} bytes, more than its share of {}",
                                      owner, bytes, share));
            logger::Errorf("Failed to save {}, the err is {}", path_, error);
            return std::unexpected(std::move(error));
        }
    }
    if (members > kMembersShareBytes && members > membersBefore) {
        auto error =
            kv::Error(fmt::format("the members' profiles would take {} bytes, more than their share of {}",
                                  members, kMembersShareBytes));
        logger::Errorf("Failed to save {}, the err is {}", path_, error);
        return std::unexpected(std::move(error));
    }
    Json doc = Json::object();
    doc[kProfilesMember] = ListJson(list, kv::kRootUid);
    // The next id only where the list itself does not tell it, so that the usual file is as before.
    if (nextId_ > greatestId(list) + 1) doc[kNextIdMember] = nextId_;
    std::string text;
    try {
        text = doc.dump(1, '\t', false, Json::error_handler_t::replace);
    } catch (const std::exception& e) {
        logger::Errorf("Failed to encode profiles, the err is {}", e.what());
        return kv::Fail(e.what());
    }
    if (text.size() > kMaxStoreBytes) {
        // Written, the store could not be read back.
        auto error = kv::Error(fmt::format("the profiles take more than {} bytes", kMaxStoreBytes));
        logger::Errorf("Failed to save {}, the err is {}", path_, error);
        return std::unexpected(std::move(error));
    }
    if (logger::DebugMode()) logger::Debugf("Save all profiles: {}", mask::MaskForLog(text));
    if (auto w = kv::WriteFileAtomic(path_, text, kFileMode); !w) {
        logger::Errorf("Failed to save {}, the err is {}", path_, w.error());
        return w;
    }
    return {};
}

bool ProfileStore::Init(const std::string& path) {
    std::lock_guard lock(mu_);
    if (!checkCfgF(path)) {
        logger::Errorf("Check config file failed");
        path_.clear();
        return false;
    }
    path_ = path;
    nextId_ = 1;  // the ids a file gives are its own: what another file gave counts for nothing here
    auto list = loadAllLocked();
    if (!list) {
        logger::Errorf("Load all profiles failed, the err is {}", list.error());
        return false;
    }
    if (logger::DebugMode())
        logger::Debugf("All profiles are {}", mask::MaskForLog(DumpCompact(ListJson(*list, kv::kRootUid))));
    return true;
}

kv::Result<std::vector<Profile>> ProfileStore::LoadAll(uid_t owner) {
    std::lock_guard lock(mu_);
    auto list = loadAllLocked();
    if (list) std::erase_if(*list, [owner](const Profile& p) { return !kv::Uses(owner, p.owner); });
    return list;
}

}  // namespace profile
