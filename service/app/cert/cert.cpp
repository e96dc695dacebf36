/*
 * Keeps client certificates and their private keys in one JSON file and answers list, add and
 * delete requests with JSON replies. An import is decoded and checked before the lock is taken; a
 * change then reads the whole file, alters the list of entries and writes the file anew. Look-ups
 * and lists filter the entries by the view and turn to the smart cards after the lock is released.
 * The mutex is shared by the views and not recursive, so code that holds it must not call a method
 * that locks it again.
 */
#include "service/app/cert/cert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <ctime>

#include <nlohmann/json.hpp>

#include "common/certtext/certtext.h"
#include "common/constants/constants.h"
#include "common/jsontext/members.h"
#include "common/kv/base64.h"
#include "common/kv/files.h"
#include "common/kv/unique_fd.h"
#include "service/locale/locale.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/mask/mask.h"
#include "service/pkg/smartcard/smartcard.h"

namespace cert {
namespace {

using Json = nlohmann::ordered_json;
using constants::Status;

struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// A text that held a secret, wiped when it goes.
struct Wiped {
    std::string text;
    // OPENSSL_cleanse, since a plain memset on memory about to be freed may be optimised away.
    ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

// Wipes every text inside a parsed store (the private keys among them).
void wipeTexts(Json& j) {
    if (j.is_string()) {
        auto& s = j.get_ref<std::string&>();
        OPENSSL_cleanse(s.data(), s.size());
    } else if (j.is_structured()) {
        // Goes down by reference, so the document's own bytes are overwritten and not those of a
        // copy. Member names and numbers stay as they are.
        for (auto& v : j) wipeTexts(v);
    }
}

// Invalid UTF-8 is replaced by U+FFFD; with the default handler dump would throw on it.
std::string dumpCompact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// {"status": S, "content": {"defaultMessage": TEXT, "certificates": null}}, compact.
std::string failReply(Status status, const std::string& text) {
    Json content = Json::object();
    content["defaultMessage"] = text;
    content["certificates"] = nullptr;
    Json reply = Json::object();
    reply["status"] = static_cast<std::uint64_t>(status);
    reply["content"] = std::move(content);
    return dumpCompact(reply);
}

std::string okReply() { return R"({"status":0,"content":null})"; }

// The string members of a request, "" when absent or of another type.
std::string textMember(const Json& j, const char* name) {
    if (!j.is_object()) return {};
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Each round searches on after the entry found last, starting from -1, and overwrites cn: with the
// common names A and B the result is B. Without a common name the text is empty, and a value that
// does not convert to UTF-8 leaves the earlier result in place.
std::string commonName(const X509_NAME* name) {
    std::string cn;
    for (int i = -1; (i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) >= 0;) {
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
        unsigned char* utf8 = nullptr;
        int n = ASN1_STRING_to_UTF8(&utf8, value);
        if (n >= 0) cn.assign(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
        OPENSSL_free(utf8);
    }
    return cn;
}

// The null check matters because ASN1_TIME_to_tm takes null to mean the current time. timegm reads
// the fields as UTC, where mktime would apply the machine's time zone.
std::optional<std::time_t> epochOf(const ASN1_TIME* t) {
    std::tm tm{};
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
    return timegm(&tm);
}

// Text before the first certificate block is skipped and later blocks are ignored. A failure
// clears OpenSSL's error queue, which belongs to the thread: entries left there could be taken for
// the cause of a later failure.
kv::Result<X509Ptr> parseFirstCertificate(const std::string& pem) {
    BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509Ptr x(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!x) {
        ERR_clear_error();
        return kv::Fail("failed to parse certificate");
    }
    return x;
}

kv::Result<PkeyPtr> parseKey(const std::string& pem) {
    BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    PkeyPtr k(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!k) {
        ERR_clear_error();
        return kv::Fail("failed to parse private key");
    }
    return k;
}

// The certificate and key texts as a TLS key pair: the key must belong to the certificate.
kv::Result<TlsCertificate> keyPair(const std::string& certPem, const std::string& keyPem) {
    auto x = parseFirstCertificate(certPem);
    if (!x) return std::unexpected(x.error());
    auto k = parseKey(keyPem);
    if (!k) return std::unexpected(k.error());
    // Both texts can parse and still belong to different pairs. AddClientCert passes through here
    // first, so a mismatched pair is refused before the store is read.
    if (X509_check_private_key(x->get(), k->get()) != 1) {
        ERR_clear_error();
        return kv::Fail("private key does not match public key");
    }
    return TlsCertificate{std::move(*x), std::move(*k)};
}

Json infoJson(const CertInfo& c) {
    Json j = Json::object();
    if (c.id != 0) j["id"] = c.id;
    j["subject"] = c.subject;
    j["issuer"] = c.issuer;
    j["thumbprint"] = c.thumbprint;
    j["expirationTime"] = c.expirationTime;
    if (c.owner) j["owner"] = *c.owner;
    return j;
}

// The client-authentication rule: a certificate that lists extended key usages must name client
// authentication among them (any-purpose does not count); one without the extension passes.
bool allowsClientAuth(X509* x) {
    if ((X509_get_extension_flags(x) & EXFLAG_XKUSAGE) == 0) return true;
    return (X509_get_extended_key_usage(x) & XKU_SSL_CLIENT) != 0;
}

}  // namespace

namespace detail {

// A thumbprint that cannot be computed stays empty and an unreadable end date becomes 0, so
// neither fails the whole list. The id and the owner are left to the caller, who knows the place
// in the list and the view.
CertInfo Describe(X509* x) {
    CertInfo c;
    c.subject = commonName(X509_get_subject_name(x));
    c.issuer = commonName(X509_get_issuer_name(x));
    if (auto t = certtext::Thumbprint(x)) c.thumbprint = std::move(*t);
    c.expirationTime = epochOf(X509_get0_notAfter(x)).value_or(0);
    return c;
}

}  // namespace detail

Store::Store(Options options) : options_(std::move(options)) {}

// The copy shares the mutex through its shared_ptr, so every view of a store waits on the same
// lock.
Store Store::ForRequests(uid_t asker) const {
    Store view = *this;
    view.asker_ = asker;
    view.usesOnly_ = false;
    return view;
}

Store Store::Of(uid_t owner) const {
    Store view = *this;
    view.asker_ = owner;
    view.usesOnly_ = true;
    return view;
}

// The two rules part for root: after ForRequests(0) an entry of uid 1000 is shown, after Of(0) it
// is not.
bool Store::shows(const Entry& e) const {
    return usesOnly_ ? kv::Uses(asker_, e.owner) : kv::Sees(asker_, e.owner);
}

// Reads the file afresh on each call, so changes made through another view are seen. A malformed
// entry fails the whole read instead of being dropped, because a later save would otherwise write
// the list back without it. A missing file is created empty by O_CREAT, and an empty file or a
// JSON null is an empty list. O_NOFOLLOW makes the open fail on a symbolic link at the path.
kv::Result<std::vector<Store::Entry>> Store::loadClientCertificates() {
    (void)kv::MakeDirs(options_.folder, 0700);  // a failure shows in the open below
    // Only a regular file is read, up to the store's bound: a FIFO or a device at the path is a broken
    // store and holds up no request. What the read let go of was wiped by it.
    auto fd = kv::OpenRegularFile(options_.file, O_RDONLY | O_CREAT | O_NOFOLLOW, 0600);
    if (!fd) return kv::Fail(fmt::format("failed to open certificate file: {}", fd.error()));
    auto text = kv::ReadAtMost(fd->Get(), options_.maxFileBytes, options_.file);
    if (!text) return kv::Fail(fmt::format("failed to read certificate file: {}", text.error()));
    // Keeps the file's text, keys included, until the function returns, and wipes it on whichever
    // return is taken.
    Wiped held{std::move(*text)};
    std::vector<Entry> entries;
    if (held.text.empty()) return entries;
    // A broken store is reported by the byte position of the fault or by the entry's id and what is
    // wrong with it: never with the text around the fault, which may be part of a private key.
    auto parsed = jsontext::Parse(held.text);
    if (!parsed) return kv::Fail(fmt::format("failed to unmarshal certificate file: {}", parsed.error()));
    // The destructor wipes the parsed keys on the failure returns inside the loop as well.
    struct WipedJson {
        Json doc;
        ~WipedJson() { wipeTexts(doc); }
    } parsedStore{std::move(*parsed)};
    const Json& doc = parsedStore.doc;
    if (doc.is_null()) return entries;
    if (!doc.is_array()) return kv::Fail("failed to unmarshal certificate file: the store is not a list");
    for (const Json& item : doc) {
        // The place in the file from 1, for the messages below; it is right only while each
        // earlier item has added exactly one entry.
        const std::size_t id = entries.size() + 1;
        // A null item keeps its place as an empty entry of root's; leaving it out would shift the
        // numbers of the entries after it.
        if (item.is_null()) {
            entries.emplace_back();
            continue;
        }
        if (!item.is_object())
            return kv::Fail(
                fmt::format("failed to unmarshal certificate file: entry {} is not an object", id));
        Entry e;
        for (auto [name, field] :
             {std::pair{"thumbprint", &e.thumbprint}, std::pair{"certificate", &e.certificate},
              std::pair{"privateKey", &e.privateKey}}) {
            // An absent or null member leaves the field empty. Whether a text holds a usable PEM
            // block shows only when the entry is used.
            auto it = item.find(name);
            if (it == item.end() || it->is_null()) continue;
            if (!it->is_string())
                return kv::Fail(fmt::format(
                    "failed to unmarshal certificate file: entry {}: \"{}\" is not a text", id, name));
            *field = it->get<std::string>();
        }
        // Without an owner the entry keeps the default, root. The range is checked on the 64-bit
        // value before it is narrowed: with a 32-bit uid_t, 4294967296 would otherwise turn into
        // 0, which is root. Negative numbers and fractions are not unsigned to the parser and are
        // refused too.
        if (auto it = item.find("owner"); it != item.end() && !it->is_null()) {
            if (!it->is_number_unsigned() || it->get<std::uint64_t>() >= kv::kNobodyUid)
                return kv::Fail(fmt::format(
                    "failed to unmarshal certificate file: entry {}: \"owner\" is not a uid", id));
            e.owner = it->get<uid_t>();
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

namespace {

// The bytes an entry takes in the file: its compact JSON and the comma after it. The copy of the key
// the count made is wiped.
std::size_t entryBytes(const Store::Entry& e) {
    // The members must stay the same as those saveClientCertList writes, or the shares are
    // measured wrongly. Two entries of 3000 bytes of JSON count 3001 each, 6002 together; the file
    // takes 6004, with one comma, two brackets and the line break.
    Json item = Json::object();
    item["thumbprint"] = e.thumbprint;
    item["certificate"] = e.certificate;
    item["privateKey"] = e.privateKey;
    if (e.owner != kv::kRootUid) item["owner"] = e.owner;
    Wiped text{dumpCompact(item)};
    wipeTexts(item);
    return text.text.size() + 1;
}

}  // namespace

// Replaces the whole file by the entries given, so a caller must pass the full loaded list and not
// just the entries its view shows; the others would be lost.
kv::Result<void> Store::saveClientCertList(const std::vector<Entry>& entries) {
    if (auto made = kv::MakeDirs(options_.folder, 0700); !made)
        return kv::Fail(fmt::format("failed to open certificate file: {}", made.error()));
    // The folder holds private keys: only the service's user enters it, also where it already existed.
    (void)::chmod(options_.folder.c_str(), 0700);
    Wiped text;
    try {
        Json doc = Json::array();
        for (const Entry& e : entries) {
            Json item = Json::object();
            item["thumbprint"] = e.thumbprint;
            item["certificate"] = e.certificate;
            item["privateKey"] = e.privateKey;
            if (e.owner != kv::kRootUid) item["owner"] = e.owner;
            doc.push_back(std::move(item));
        }
        text.text = dumpCompact(doc);
        text.text += '\n';
    } catch (const std::exception& e) {
        return kv::Fail(e.what());
    }
    // Written, the store could not be read back.
    if (text.text.size() > options_.maxFileBytes)
        return kv::Fail(fmt::format("the certificates take more than {} bytes", options_.maxFileBytes));
    return kv::WriteFileAtomic(options_.file, text.text, 0600);
}

kv::Result<std::vector<X509Ptr>> Store::cardCertificates() {
    // Calling an empty std::function would throw, so a store without a card lister answers with no
    // certificates here.
    if (!options_.cards) return std::vector<X509Ptr>{};
    return options_.cards();
}

// The pair is parsed and matched before the lock is taken, so an unusable import does not hold up
// other users of the store. From the load to the save the lock is held without a break; otherwise
// two imports at once could each write a list that lacks the other's entry.
kv::Result<void> Store::AddClientCert(const std::string& certPem, const std::string& keyPem) {
    if (asker_ == kv::kNobodyUid) return kv::Fail("the caller's user is not known");
    auto pair = keyPair(certPem, keyPem);
    if (!pair) return kv::Fail(fmt::format("cert and key not match: {}", pair.error()));
    std::lock_guard lock(*mu_);
    auto entries = loadClientCertificates();
    if (!entries) return std::unexpected(entries.error());
    // Computed from the parsed certificate, so the stored text has the same form as the
    // thumbprints in the list, with which look-ups and deletes compare it exactly.
    auto thumbprint = certtext::Thumbprint(pair->certificate.get());
    if (!thumbprint) return std::unexpected(thumbprint.error());
    for (const Entry& e : *entries)
        if (e.thumbprint == *thumbprint && e.owner == asker_) return kv::Fail("duplicate");
    // Added before the counting, so the sums below include the new entry. At the end of the list
    // it leaves the places of the stored entries unchanged.
    entries->push_back(Entry{*thumbprint, certPem, keyPem, asker_});
    // The importer's share: a member's own and the members' together; root's is what they leave.
    kv::Result<void> saved;
    // saved starts out as a success, so root's import skips the sums and is bounded only by the
    // file limit in saveClientCertList. For a member with a share of 1048576 bytes, 1047000 bytes
    // stored and a new entry of 3001 make 1050001, which is refused; a sum of exactly 1048576
    // passes.
    if (asker_ != kv::kRootUid) {
        std::size_t own = 0, members = 0;
        for (const Entry& e : *entries) {
            if (e.owner == kv::kRootUid) continue;
            const std::size_t bytes = entryBytes(e);
            members += bytes;
            if (e.owner == asker_) own += bytes;
        }
        if (own > options_.memberShareBytes)
            saved = kv::Fail(
                fmt::format("the certificates of uid {} would take {} bytes, more than its share of {}",
                            asker_, own, options_.memberShareBytes));
        else if (members > options_.membersShareBytes)
            saved = kv::Fail(
                fmt::format("the members' certificates would take {} bytes, more than their share of {}",
                            members, options_.membersShareBytes));
    }
    if (saved) saved = saveClientCertList(*entries);
    // Comes after the save, which still needs the keys, and runs for a refused import too.
    for (Entry& e : *entries) OPENSSL_cleanse(e.privateKey.data(), e.privateKey.size());
    return saved;
}

// Loads, erases and saves under one lock, so the place handed to matches belongs to the same list
// that is written back.
kv::Result<void> Store::deleteWhere(const std::function<bool(const Entry&, std::size_t)>& matches) {
    std::lock_guard lock(*mu_);
    auto entries = loadClientCertificates();
    if (!entries) return std::unexpected(entries.error());
    // Remains the result when no shown entry matches; the file is not written then.
    kv::Result<void> result = kv::Fail("failed to delete certificate");
    std::size_t shown = 0;
    for (auto it = entries->begin(); it != entries->end(); ++it) {
        if (!shows(*it)) continue;
        // shown counts each entry of the view, matching or not. With the owners 0, 1000, 0, 1000
        // in the file, the view of uid 1000 gives its entries the places 0 and 1, though they
        // stand second and fourth.
        if (!matches(*it, shown++)) continue;
        OPENSSL_cleanse(it->privateKey.data(), it->privateKey.size());
        // erase invalidates the iterator, so the loop has to end after this entry.
        entries->erase(it);
        result = saveClientCertList(*entries);
        break;
    }
    for (Entry& e : *entries) OPENSSL_cleanse(e.privateKey.data(), e.privateKey.size());
    return result;
}

// With a position, both it and the thumbprint must fit. If the list has shifted since the caller
// read it and another certificate now stands at that place, nothing is deleted.
kv::Result<void> Store::DeleteClientCert(const std::string& thumbprint, std::optional<std::size_t> position) {
    return deleteWhere([&](const Entry& e, std::size_t at) {
        return e.thumbprint == thumbprint && (!position || at == *position);
    });
}

// Naming an owner does not widen the view: deleteWhere skips hidden entries before this test is
// asked.
kv::Result<void> Store::DeleteOwnedClientCert(const std::string& thumbprint, uid_t owner) {
    return deleteWhere(
        [&](const Entry& e, std::size_t) { return e.thumbprint == thumbprint && e.owner == owner; });
}

kv::Result<std::pair<std::string, std::string>> Store::LoadCertKeyPairByThumbprint(
    const std::string& thumbprint) {
    {
        std::lock_guard lock(*mu_);
        auto entries = loadClientCertificates();
        if (!entries) return std::unexpected(kv::Wrap("load cert/key pair failed", entries.error()));
        // Unset means that no shown entry has the thumbprint, and only then are the cards asked.
        // An entry whose PEM text is broken counts as found, with its error, and ends the look-up.
        std::optional<kv::Result<std::pair<std::string, std::string>>> found;
        for (const Entry& e : *entries) {
            if (e.thumbprint != thumbprint || !shows(e)) continue;
            auto certPem = detail::FirstPemBlock(e.certificate);
            auto keyPem = detail::FirstPemBlock(e.privateKey);
            if (!certPem) found = std::unexpected(certPem.error());
            else if (!keyPem) found = std::unexpected(keyPem.error());
            else found = std::pair{std::move(*certPem), std::move(*keyPem)};
            break;
        }
        for (Entry& e : *entries) OPENSSL_cleanse(e.privateKey.data(), e.privateKey.size());
        if (found) return std::move(*found);
    }
    auto cards = cardCertificates();
    if (!cards) return std::unexpected(cards.error());
    // A match on a card is still a failure, since there is no key text to hand out; the message
    // lets the caller tell it from an unknown certificate.
    for (const X509Ptr& x : *cards) {
        auto t = certtext::Thumbprint(x.get());
        if (t && *t == thumbprint) return kv::Fail(std::string(kCertNeedPin));
    }
    return kv::Fail("failed to load the specified cert/key pair");
}

kv::Result<TlsCertificate> Store::FindTlsCertByThumbprint(const std::string& thumbprint) {
    auto pair = LoadCertKeyPairByThumbprint(thumbprint);
    if (!pair) {
        // Passed on unwrapped, so that the message still equals kCertNeedPin for callers that
        // compare it.
        if (pair.error().message == kCertNeedPin) return std::unexpected(pair.error());
        return std::unexpected(kv::Wrap("load cert key pair failed", pair.error()));
    }
    // Takes over the key's text to wipe it on return; the result holds the parsed key, not the
    // text.
    Wiped key{std::move(pair->second)};
    return keyPair(pair->first, key.text);
}

// Stops at the first failure and returns what was parsed before it together with the error, so a
// caller must look at error before taking the list as complete.
CertList Store::LoadX509Certs() {
    CertList out;
    {
        std::lock_guard lock(*mu_);
        auto entries = loadClientCertificates();
        if (!entries) {
            out.error = kv::Wrap("load certificates failed", entries.error());
            return out;
        }
        // Listing needs no keys, so they are wiped before the loop with its early return.
        for (Entry& e : *entries) OPENSSL_cleanse(e.privateKey.data(), e.privateKey.size());
        for (std::size_t i = 0; i < entries->size(); ++i) {
            // Hidden entries are skipped before they are parsed, so a broken certificate of
            // another user does not stop this view's list. The number in the error below is the
            // place in the file, not in the view.
            if (!shows((*entries)[i])) continue;
            auto block = detail::FirstPemBlock((*entries)[i].certificate);
            kv::Result<X509Ptr> x = block ? parseFirstCertificate(*block) : std::unexpected(block.error());
            if (!x) {
                out.error = kv::Error(fmt::format("certificate file broken: entry {}: {}", i + 1, x.error()));
                return out;
            }
            out.certificates.push_back(std::move(*x));
            out.owners.push_back((*entries)[i].owner);
        }
    }
    auto cards = cardCertificates();
    if (!cards) {
        out.error = cards.error();
        return out;
    }
    // The cards' certificates add nothing to owners, which therefore covers only the front part of
    // certificates.
    for (X509Ptr& x : *cards) out.certificates.push_back(std::move(x));
    return out;
}

// A failure gives an empty list and a warning in the log, even when some certificates had been
// parsed.
std::vector<CertInfo> Store::LoadClientCertBaseInfoList() {
    CertList all = LoadX509Certs();
    std::vector<CertInfo> list;
    if (all.error) {
        logger::Warnf("Load certificates failed: {}", *all.error);
        return list;
    }
    for (const X509Ptr& x : all.certificates) {
        const std::size_t i = list.size();
        list.push_back(detail::Describe(x.get()));
        // Stored certificates come first and in file order, so the id less 1 is the place
        // deleteWhere counts. With two stored and one on a card the ids are 1, 2 and 3; deleting
        // id 3 asks for place 2, which no stored entry has, and fails.
        list.back().id = static_cast<std::int64_t>(i + 1);
        // The size test comes first because a card's certificate has no element in owners. The
        // owner stays unset for cards and for the asker's own entries.
        if (i < all.owners.size() && all.owners[i] != asker_) list.back().owner = all.owners[i];
    }
    return list;
}

std::string Store::LoadCertBaseInfoApi(std::string_view) {
    logger::Debugf("Load client certificates");
    Json certificates = Json::array();
    for (const CertInfo& c : LoadClientCertBaseInfoList()) certificates.push_back(infoJson(c));
    Json content = Json::object();
    content["defaultMessage"] = "";
    content["certificates"] = std::move(certificates);
    Json reply = Json::object();
    reply["status"] = 0;
    reply["content"] = std::move(content);
    // Indented by one tab a level, unlike the other replies, which are compact.
    return reply.dump(1, '\t', false, Json::error_handler_t::replace);
}

// Decodes the Base64 text and the PKCS#12 data, turns key and certificate into PEM, checks usage
// and dates, and only then stores them. A request that is not a JSON object is treated as one with
// empty texts. Only a Base64 failure answers API_PKCS12_PARSE; later failures answer API_ERR with
// a translated text.
std::string Store::AddCertApi(std::string_view request) {
    Json req = jsontext::Parse(request).value_or(Json());
    Wiped file{textMember(req, "certFile")};
    Wiped password{textMember(req, "certPass")};
    if (req.is_object()) {
        // The parsed request also held both secrets.
        for (const char* name : {"certFile", "certPass"}) {
            auto it = req.find(name);
            if (it != req.end() && it->is_string()) {
                auto& s = it->get_ref<std::string&>();
                OPENSSL_cleanse(s.data(), s.size());
            }
        }
    }
    auto der = kv::Base64Decode(file.text);
    if (!der) {
        logger::Errorf("Parse pkcs12 file failed: {}", der.error());
        return failReply(Status::API_PKCS12_PARSE, locale::Translate("certAddFailed"));
    }
    Wiped derHeld{std::move(*der)};
    auto fail = [](const std::string& text) { return failReply(Status::API_ERR, text); };

    auto contents = detail::DecodePkcs12(derHeld.text, password.text);
    if (!contents) {
        logger::Errorf("Failed to decode certificate: {}", contents.error().text);
        // The reply carries the message for the kind of failure, while OpenSSL's own reasons go
        // only to the log.
        return fail(locale::Translate(detail::MessageId(contents.error().kind)));
    }
    auto keyPem = detail::EncodePrivateKey(contents->key.get());
    if (!keyPem) {
        logger::Errorf("Failed to encode the private key: {}", keyPem.error());
        return fail(locale::Translate("certAddFailed") + " " + keyPem.error().message);
    }
    Wiped key{std::move(*keyPem)};
    // Borrowed from contents, which has to stay alive for as long as x is used.
    X509* x = contents->certificate.get();
    std::string certPem;
    {
        BioPtr out(BIO_new(BIO_s_mem()));
        if (!out || PEM_write_bio_X509(out.get(), x) != 1) {
            ERR_clear_error();
            logger::Errorf("Failed to encode the certificate");
            return fail(locale::Translate("certAddFailed") + " failed to encode the certificate");
        }
        char* data = nullptr;
        // data points into the BIO's own buffer, so the text is copied before the BIO is freed at
        // the end of this block.
        long n = BIO_get_mem_data(out.get(), &data);
        certPem.assign(data, static_cast<std::size_t>(n));
    }
    if (!allowsClientAuth(x)) {
        logger::Errorf("Cannot import a possible server certificate");
        return fail(locale::Translate("certIsServerCert"));
    }
    // Both ends count as valid: an import at the very second of notBefore or notAfter goes on. A
    // start that cannot be read is answered as not yet valid, an end that cannot be read as
    // expired.
    std::time_t now = std::time(nullptr);
    auto notBefore = epochOf(X509_get0_notBefore(x));
    auto notAfter = epochOf(X509_get0_notAfter(x));
    if (!notBefore || now < *notBefore) return fail(locale::Translate("certNotYetValid"));
    if (!notAfter || now > *notAfter) return fail(locale::Translate("certHasExpired"));

    if (auto added = AddClientCert(certPem, key.text); !added) {
        // Compared with the exact text AddClientCert returns, so the two must change together. The
        // log gets the common name masked and the reply in full, in place of the first %s; a
        // translation without %s is sent as it is.
        if (added.error().message == "duplicate") {
            std::string cn = commonName(X509_get_subject_name(x));
            logger::Errorf("The certificate {} has been installed already", mask::ForLog(cn));
            std::string text = locale::Translate("certDuplicate");
            if (auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, cn);
            return fail(text);
        }
        logger::Errorf("Failed to add certificate: {}", added.error());
        return fail(locale::Translate("certAddFailed"));
    }
    logger::Infof("Add certificate successfully.");
    return okReply();
}

// Finds the certificate in the caller's own list first and then deletes it by what was found. The
// lock is released between the two steps, so the delete matches the entry again under its own
// lock.
std::string Store::DeleteCertApi(std::string_view request) {
    Json req = jsontext::Parse(request).value_or(Json());
    // Listed ids start at 1, so without an id or a thumbprint nothing is chosen.
    std::int64_t id = 0;
    std::optional<std::string> thumbprint;
    bool ownerValid = true;
    uid_t owner = asker_;
    if (req.is_object()) {
        auto it = req.find("id");
        if (it != req.end() && it->is_number_integer())
            id = it->get<std::int64_t>();
        else if (it != req.end() && it->is_number_unsigned())
            id = -1;  // beyond every id
        if (auto t = req.find("thumbprint"); t != req.end() && t->is_string())
            thumbprint = t->get<std::string>();
        if (auto o = req.find("owner"); o != req.end() && !o->is_null()) {
            // An owner that is no uid does not fall back to the asker: a request by thumbprint
            // then matches nothing.
            ownerValid = o->is_number_unsigned() && o->get<std::uint64_t>() < kv::kNobodyUid;
            if (ownerValid) owner = o->get<uid_t>();
        }
    }
    const auto fail = [] { return failReply(Status::API_ERR, locale::Translate("certDeleteFailed")); };
    // The entry the caller listed: by its thumbprint and owner when named so, else at the id's place.
    std::optional<CertInfo> chosen;
    // A listed certificate without an owner counts as the asker's. When root asks for a thumbprint
    // listed with owner 1000, the request must carry "owner": 1000; without it owner is 0 and that
    // entry is passed over. A thumbprint in the request also means that the id is ignored.
    for (CertInfo& c : LoadClientCertBaseInfoList()) {
        const bool named =
            thumbprint ? ownerValid && c.thumbprint == *thumbprint && c.owner.value_or(asker_) == owner
                       : c.id == id;
        if (named) {
            chosen = std::move(c);
            break;
        }
    }
    if (!chosen) {
        if (thumbprint)
            logger::Errorf("Client certificate {} of uid {} is not in the list of the caller's",
                           mask::ForLog(*thumbprint), owner);
        else
            logger::Errorf("Client certificate that id = '{}' does not exists", id);
        return fail();
    }
    // The entry at the listed place: the same certificate may be another user's too.
    auto deleted = thumbprint
                       ? DeleteOwnedClientCert(chosen->thumbprint, owner)
                       : DeleteClientCert(chosen->thumbprint, static_cast<std::size_t>(chosen->id - 1));
    if (!deleted) {
        logger::Errorf("Delete certificate failed: {}", deleted.error());
        return fail();
    }
    logger::Infof("Delete certificate(id={}) successfully.", chosen->id);
    return okReply();
}

}  // namespace cert
