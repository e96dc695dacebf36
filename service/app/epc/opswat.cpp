/*
 * Maps a shared library at run time, resolves its four C entry points and puts JSON questions to
 * it in order to decide antivirus and firewall rules. A rule first looks up a product's signature
 * with getProductSignature, then sends further queries about that signature through Invoke, and a
 * condition that is not met ends it with false. The handle, the entry points and the initialized
 * flag live in Impl; opswatMgrInit fills them and opswatMgrDestroy clears them under one mutex.
 * Invoke checks the flag but does not take that mutex, so callers must keep load, questions and
 * unload in this order, which is what DecisionLock() is for.
 */
#include "service/app/epc/opswat.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cwchar>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/jsontext/members.h"
#include "common/kv/utf8.h"
#include "service/app/epc/profile.h"
#include "service/app/info/build_info.h"

// stringToWchar produces char32_t units and Impl::call passes that buffer on as wchar_t, which
// only works when both have the same width.
static_assert(sizeof(wchar_t) == 4, "the SDK exchanges 32-bit wide characters");

namespace epc {

namespace {

using Json = nlohmann::ordered_json;

using SetupFn = std::int32_t (*)(const wchar_t*, wchar_t**);
using InvokeFn = std::int32_t (*)(const wchar_t*, wchar_t**);
using FreeFn = std::int32_t (*)(wchar_t*);
using TeardownFn = std::int32_t (*)();

// The C-level calls: each hands its arguments to the entry point it is given.
std::int32_t wa_setup(SetupFn f, const wchar_t* config, wchar_t** out) { return f(config, out); }
std::int32_t wa_invoke(InvokeFn f, const wchar_t* request, wchar_t** out) { return f(request, out); }
std::int32_t wa_free(FreeFn f, wchar_t* out) { return f(out); }
std::int32_t wa_teardown(TeardownFn f) { return f(); }

// Positive statuses count as success too; only negative ones, such as -12, are failures.
bool waApiSuccess(std::int32_t status) { return status >= 0; }

// Text that does not parse becomes a null value, in which at() finds no member, so a malformed
// reply reads like one with its members missing.
Json parse(const std::string& text) {
    auto j = jsontext::Parse(text);
    return j ? std::move(*j) : Json();
}

// Follows member names downwards and gives nullptr as soon as one is missing or a level is no
// object. The pointer refers into `j`, so it must not be used after `j` is gone.
const Json* at(const Json& j, std::initializer_list<const char*> path) {
    const Json* cur = &j;
    for (const char* name : path) {
        if (!cur->is_object()) return nullptr;
        auto it = cur->find(name);
        if (it == cur->end()) return nullptr;
        cur = &*it;
    }
    return cur;
}

// A missing member and one that is no string both give empty text, so callers cannot tell them
// apart.
std::string textAt(const Json& j, std::initializer_list<const char*> path) {
    const Json* v = at(j, path);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A yes/no text; nullopt for anything else.
std::optional<bool> yesNo(std::string_view s) {
    // Only these exact spellings count: "True" is a yes, while "tRUE" and "yes" give nullopt.
    for (std::string_view y : {"1", "t", "T", "TRUE", "true", "True"})
        if (s == y) return true;
    for (std::string_view n : {"0", "f", "F", "FALSE", "false", "False"})
        if (s == n) return false;
    return std::nullopt;
}

// Accepts a flag as boolean, number or text: 1, 0.5 and "t" are true. A missing member, null or
// unknown text is false, so a rule that requires the flag then fails.
bool flagAt(const Json& j, std::initializer_list<const char*> path) {
    const Json* v = at(j, path);
    if (!v) return false;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number_integer()) return v->get<std::int64_t>() != 0;
    if (v->is_number_float()) return v->get<double>() != 0;
    if (v->is_string()) return yesNo(v->get_ref<const std::string&>()).value_or(false);
    return false;
}

// Splits at every single space and keeps empty pieces: "a  b" with two spaces gives "a", "" and
// "b", and empty text gives one empty piece. The pieces are views, so the text behind `s` must
// outlive them.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const auto at = s.find(' ', start);
        out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

}  // namespace

// Decodes UTF-8 one sequence at a time; a byte that starts no complete sequence becomes U+FFFD
// instead of failing the whole text.
std::vector<char32_t> stringToWchar(std::string_view text) {
    std::vector<char32_t> out;
    // Each pass consumes at least one byte and adds one unit, so the byte count plus the
    // terminator is the upper bound.
    out.reserve(text.size() + 1);
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The top bits of the lead byte give the length, and 0 marks a byte that cannot lead. For
        // "ü", 0xC3 >> 5 is 6, so the length is 2 and the mask leaves 3; the next byte 0xBC adds
        // 0x3C, giving (3 << 6) | 0x3C = 0xFC.
        int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
        // This bound keeps the loop below from reading past the end when the text stops in the
        // middle of a sequence.
        bool ok = len != 0 && i + static_cast<std::size_t>(len) <= text.size();
        for (int k = 1; ok && k < len; ++k) {
            const auto d = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((d >> 6) != 2) ok = false;
            cp = (cp << 6) | (d & 0x3f);
        }
        if (!ok) {
            out.push_back(0xfffd);
            // Skips just the one byte, so the following ones are examined again: 0xC3 followed by
            // "A" gives U+FFFD and then "A", not a lost letter.
            ++i;
            continue;
        }
        out.push_back(cp);
        i += static_cast<std::size_t>(len);
    }
    // The C side receives no length, so this unit is what ends the text; empty input yields just
    // the terminator.
    out.push_back(0);
    return out;
}

std::string wcharToString(const wchar_t* text) {
    std::string out;
    // Null is an expected input here: Impl::call starts with a null output pointer and converts
    // whatever the library left in it.
    if (!text) return out;
    for (; *text != 0; ++text) {
        auto cp = static_cast<std::uint32_t>(*text);
        // Surrogates and values above 0x10FFFF are no code points. A negative wchar_t becomes a
        // large unsigned number and is caught here as well.
        if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) cp = 0xfffd;
        kv::AppendUtf8(out, cp);
    }
    return out;
}

struct epcOpswatMgr::Impl {
    OpswatOptions options;
    std::timed_mutex mu;  // leaf: the handle, the entry points and the swap of the library's files
    void* handle = nullptr;
    SetupFn setup = nullptr;
    InvokeFn invoke = nullptr;
    FreeFn free = nullptr;
    TeardownFn teardown = nullptr;
    // Raised after a successful setup. It is atomic because Invoke and Initialized read it without
    // holding `mu`.
    std::atomic<bool> initialized{false};
    std::once_flag logOnce;
    std::unique_ptr<logger::FileLog> log;

    // Drops the handle and all entry points together, since the pointers lead into the mapping.
    // Both callers hold `mu`.
    void clear() {
        if (handle) ::dlclose(handle);
        handle = nullptr;
        setup = nullptr;
        invoke = nullptr;
        free = nullptr;
        teardown = nullptr;
    }

    // One exchange with setup or invoke: the output converted and released.
    Output call(bool isSetup, const std::string& json) {
        Output o;
        const auto wide = stringToWchar(json);
        wchar_t* out = nullptr;
        const auto* in = reinterpret_cast<const wchar_t*>(wide.data());
        // `wide` is a local so that the request stays alive during the call. The output is
        // converted whatever the status, because a failed call describes its error there.
        o.status = isSetup ? wa_setup(setup, in, &out) : wa_invoke(invoke, in, &out);
        o.text = wcharToString(out);
        // The output is released through the library's own entry point, and only after its text
        // has been copied.
        if (out) wa_free(free, out);
        return o;
    }
};

epcOpswatMgr::epcOpswatMgr(OpswatOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
}

// Covers a manager destroyed while still loaded; otherwise the call returns without doing
// anything.
epcOpswatMgr::~epcOpswatMgr() { opswatMgrDestroy(); }

logger::FileLog& epcOpswatMgr::Log() {
    std::call_once(impl_->logOnce, [this] {
        impl_->log = std::make_unique<logger::FileLog>(
            impl_->options.logFile, logger::DebugMode() ? logger::Level::Debug : logger::Level::Info,
            std::string_view(appinfo::kMode) == "release");
    });
    return *impl_->log;
}

bool epcOpswatMgr::Initialized() const { return impl_->initialized.load(); }

const std::string& epcOpswatMgr::LibFile() const {
    return impl_->options.libFile;
}

bool epcOpswatMgr::opswatMgrInit() {
    auto& log = Log();
    std::lock_guard lock(impl_->mu);
    // A repeated load succeeds without mapping or setting up the library again.
    if (impl_->initialized.load()) return true;
    log.Debugf("opswat mgr init...");
    // Only a library that no one but the service's user (or root) could have put or changed there.
    struct stat st {};
    const std::string& file = impl_->options.libFile;
    // lstat looks at a link itself, so a symbolic link is no regular file and is refused. The mask
    // 022 covers the write bits of group and others: 0755 passes, 0775 does not. If the file is
    // missing, lstat fails, the check is skipped and dlopen below reports the problem.
    if (::lstat(file.c_str(), &st) == 0 &&
        (!S_ISREG(st.st_mode) || (st.st_uid != ::geteuid() && st.st_uid != 0) || (st.st_mode & 022) != 0)) {
        log.Errorf(
            "The opswat lib {} is refused: it is no regular file of the service's own that only it may "
            "change",
            file);
        return false;
    }
    // RTLD_LOCAL keeps the library's symbols out of the lookup for other libraries loaded later.
    impl_->handle = ::dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!impl_->handle) {
        log.Errorf("load opswat lib failed, please check whether the opswat lib is installed");
        return false;
    }
    struct Entry {
        const char* name;
        const char* failure;
        void** slot;
    };
    void* setup = nullptr;
    void* invoke = nullptr;
    void* free = nullptr;
    void* teardown = nullptr;
    // Stops at the first entry point that is missing and logs that one. The results go to locals
    // first, so the members are set only when all four were found.
    for (const Entry& e : {Entry{"wa_api_setup", "load opswat setup api failed", &setup},
                           Entry{"wa_api_invoke", "load opswat invoke api failed", &invoke},
                           Entry{"wa_api_free", "load opswat free api failed", &free},
                           Entry{"wa_api_teardown", "load opswat teardown api failed", &teardown}}) {
        *e.slot = ::dlsym(impl_->handle, e.name);
        if (!*e.slot) {
            log.Errorf("{}", e.failure);
            impl_->clear();
            return false;
        }
    }
    impl_->setup = reinterpret_cast<SetupFn>(setup);
    impl_->invoke = reinterpret_cast<InvokeFn>(invoke);
    impl_->free = reinterpret_cast<FreeFn>(free);
    impl_->teardown = reinterpret_cast<TeardownFn>(teardown);

    log.Debugf("opswat api setup");
    const Json config = {{"config", {{"enable_pretty_print", true}, {"online_mode", false}}}};
    Output o = impl_->call(true, config.dump());
    if (!waApiSuccess(o.status)) {
        // The "error" member is logged as JSON, so a text appears with its quotes; without such a
        // member the log says null.
        const Json out = parse(o.text);
        const Json* err = at(out, {"error"});
        log.Errorf("failed to call the setup api: {}",
                   fmt::format("an error occurred when calling opswat setup api: {}", err ? err->dump() : "null"));
        // The library is left unloaded: nothing of it runs after a failed setup.
        impl_->clear();
        return false;
    }
    log.Debugf("opswat mgr init success");
    // Comes last because the flag lets Invoke use the entry points, which must be stored and set
    // up by then.
    impl_->initialized.store(true);
    return true;
}

void epcOpswatMgr::opswatMgrDestroy() {
    std::lock_guard lock(impl_->mu);
    // Failed loads have already cleaned up after themselves and left the flag down, so they need
    // no teardown.
    if (!impl_->initialized.load()) return;
    auto& log = Log();
    log.Debugf("opswat mgr destroying...");
    (void)wa_teardown(impl_->teardown);
    // Must follow the teardown call, whose entry point is gone once the library is closed.
    impl_->clear();
    log.Debugf("opswat mgr destroyed success");
    impl_->initialized.store(false);
}

kv::Result<void> epcOpswatMgr::ReplaceLibrary(std::chrono::milliseconds wait,
                                              const std::function<kv::Result<void>()>& swap) {
    // Constructed unlocked so that the wait can be bounded; on a timeout `swap` does not run at
    // all.
    std::unique_lock lock(impl_->mu, std::defer_lock);
    if (!lock.try_lock_for(wait)) return kv::Fail("the endpoint SDK is still being loaded or unloaded");
    // The lock is held until `swap` returns, so `swap` must not load or destroy this manager: the
    // mutex is not recursive.
    return swap();
}

epcOpswatMgr::Output epcOpswatMgr::Invoke(int method, std::int64_t signature, int category,
                                          const std::vector<int>& categories, const std::string& scanType) {
    // The status -1 here comes from the manager itself; no request is sent.
    if (!impl_->initialized.load()) {
        Output o;
        o.status = -1;
        o.error = kv::Error("opswat manager doesn't initialize");
        return o;
    }
    Json input;
    input["method"] = method;
    // Zero and empty arguments are left out of the request. Detecting category 5 sends
    // {"input":{"method":0,"category":5}}.
    if (signature != 0) input["signature"] = signature;
    if (category != 0) input["category"] = category;
    if (!categories.empty()) input["categories"] = categories;
    if (!scanType.empty()) input["scan_type"] = scanType;
    Output o = impl_->call(false, Json{{"input", input}}.dump());
    if (!waApiSuccess(o.status)) {
        o.error = kv::Error(fmt::format("an error occurred when calling opswat invoke api: {}, the errCode is: {}",
                                        textAt(parse(o.text), {"error", "description"}), o.status));
    }
    return o;
}

// `error` is set only when the call itself failed. A result of -1 with `error` untouched means
// that the reply held no usable match.
std::int64_t epcOpswatMgr::getProductSignature(int category, const std::string& product, const std::string& vendor,
                                               std::optional<kv::Error>& error) {
    // Any other category asks for both known categories in a single request.
    const bool known = category == kCategoryAntiMalware || category == kCategoryFirewall;
    Output o = known ? Invoke(kMethodDetectProducts, 0, category)
                     : Invoke(kMethodDetectProducts, 0, 0, {kCategoryAntiMalware, kCategoryFirewall});
    Log().Debugf("get product signature result: {}", o.text);
    if (o.error) {
        error = o.error;
        return -1;
    }
    std::int64_t found = -1;
    const Json out = parse(o.text);
    const Json* list = at(out, {"result", "detected_products"});
    if (!list || !list->is_array()) return -1;
    const auto wanted = words(vendor);
    for (const Json& entry : *list) {
        const std::string vendorName = textAt(entry, {"vendor", "name"});
        bool match = true;
        // Every vendor word must occur somewhere in the name, in any order but with matching case:
        // "Example Corp" fits "Example Corporation Ltd". An empty vendor gives one empty word,
        // which fits every name.
        for (std::string_view w : wanted) match = match && vendorName.find(w) != std::string::npos;
        if (match && !product.empty())
            match = textAt(entry, {"product", "name"}) == product || textAt(entry, {"sig_name"}) == product;
        if (!match) continue;
        const Json* sig = at(entry, {"signature"});
        // No break here, so a later match replaces an earlier one, and a matching entry without an
        // integer signature sets the result back to -1.
        found = sig && sig->is_number_integer() ? sig->get<std::int64_t>() : -1;
    }
    return found;
}

bool epcOpswatMgr::EvaluateOpswatAM4(const std::string& vendor, const std::string& product, const std::string& op,
                                     const std::string& version, bool queryUpdateTime, bool queryScanTime,
                                     bool needRtp) {
    auto& log = Log();
    log.Debugf("start to check check antiMalware...");
    std::optional<kv::Error> err;
    const std::int64_t sig = getProductSignature(kCategoryAntiMalware, product, vendor, err);
    if (err) {
        log.Errorf("{}", *err);
        return false;
    }
    if (sig < 0) return false;
    // Logs the reply before the caller looks at the error, so the output of failed calls is
    // recorded too.
    auto query = [&](int method, const char* line, const std::string& scanType = {}) {
        Output o = Invoke(method, sig, 0, {}, scanType);
        log.Debugf("{}: {}", line, o.text);
        return o;
    };
    Output running = query(kMethodRunning, "get antiMalware running status result");
    if (running.error) {
        log.Errorf("{}", *running.error);
        return false;
    }
    if (!flagAt(parse(running.text), {"result", "running"})) return false;
    if (!version.empty()) {
        Output v = query(kMethodVersion, "get product version result");
        if (v.error) {
            log.Errorf("{}", *v.error);
            return false;
        }
        if (!compareVersions(textAt(parse(v.text), {"result", "version"}), op, version)) return false;
    }
    if (needRtp) {
        Output r = query(kMethodRtpEnabled, "get rtp enabled status result");
        if (r.error) {
            log.Errorf("{}", *r.error);
            return false;
        }
        if (!flagAt(parse(r.text), {"result", "enabled"})) return false;
    }
    struct Timed {
        bool wanted;
        int method;
        const char* line;
        const char* warning;
        const char* valueLine;
        const char* member;
        const char* scanType;
    };
    // The times are only logged and never compared; what can fail the rule here is an error from
    // the query.
    for (const Timed& t :
         {Timed{queryUpdateTime, kMethodUpdateFileTime, "get antiMalware update file time result",
                "opswat check signature update time warnning: {}", "updateFileTime: {}", "timestamp", ""},
          Timed{queryScanTime, kMethodLastScanTime, "get antiMalware last scan time result",
                "opswat check last scan time warnning: {}", "lastScanTime: {}", "scan_time", "full"}}) {
        if (!t.wanted) continue;
        Output o = query(t.method, t.line, t.scanType);
        // Must come before the general error check: -12 only leaves a warning and the loop goes
        // on, while any other failure ends the rule.
        if (o.error && o.status == -12) {
            log.Errorf("{}", fmt::format(fmt::runtime(t.warning), o.error->message));
            continue;
        }
        if (o.error) {
            log.Errorf("{}", *o.error);
            return false;
        }
        log.Debugf("{}", fmt::format(fmt::runtime(t.valueLine), textAt(parse(o.text), {"result", t.member})));
    }
    return true;
}

bool epcOpswatMgr::EvaluateOpswatPfw4(const std::string& vendor, const std::string& product, const std::string& op,
                                      const std::string& version, bool needEnabled) {
    auto& log = Log();
    log.Debugf("start to check check firewall...");
    std::optional<kv::Error> err;
    const std::int64_t sig = getProductSignature(kCategoryFirewall, product, vendor, err);
    if (err) {
        log.Errorf("{}", *err);
        return false;
    }
    if (sig < 0) return false;
    // With no product named, a positive signature is enough, so neither the version nor
    // `needEnabled` is looked at.
    if (product.empty() && sig > 0) return true;
    if (!version.empty()) {
        Output v = Invoke(kMethodVersion, sig);
        log.Debugf("get product version result: {}", v.text);
        if (v.error) {
            log.Errorf("{}", *v.error);
            return false;
        }
        if (!compareVersions(textAt(parse(v.text), {"result", "version"}), op, version)) return false;
    }
    Output f = Invoke(kMethodFirewallEnabled, sig);
    log.Debugf("get firewall enabled status result: {}", f.text);
    if (f.error) {
        log.Errorf("{}", *f.error);
        // A status that cannot be read counts against the rule only if the firewall has to be on.
        return !needEnabled;
    }
    const bool enabled = flagAt(parse(f.text), {"result", "enabled"});
    log.Debugf("firewall enabled: {}\n", enabled);
    return enabled || !needEnabled;
}

}  // namespace epc
