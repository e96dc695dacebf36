/*
 * Implements the checks behind the rule kinds: certificate issuer, running process, directory,
 * file, kernel version and the SDK's products. Handlers turns a RuleHost into the lookup that
 * Check takes: it finds the kind in epcHandlers and binds the host to that handler. A handler
 * reads rule.Content by position and answers true, false or an error. The file-system calls of the
 * directory and file checks go through onHost, which runs them on host.files when that is set and
 * directly otherwise. FileAccessOf starts an fsaccess worker for a login's owner.
 */
#include "service/app/epc/rules.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "common/kv/owner.h"
#include "common/kv/unique_fd.h"
#include "service/app/epc/opswat.h"
#include "service/pkg/fsaccess/fsaccess.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/smartcard/dn.h"

namespace epc {

namespace {

using Clock = std::chrono::system_clock;

// The memory RE2 may take for a process rule's pattern.
constexpr std::int64_t kMaxPatternMemory = std::int64_t{8} << 20;

kv::Result<bool> invalidInput(const std::vector<std::string>& content) {
    return kv::Fail(fmt::format("invalid input: [{}]", fmt::join(content, " ")));
}

// from_chars takes a minus but no plus and no leading space, and reports a value out of range as
// an error. The end test refuses trailing characters, so "12a" is no number rather than 12.
template <class T>
std::optional<T> wholeNumber(std::string_view s) {
    T v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

std::optional<bool> yesNo(std::string_view s) {
    for (std::string_view y : {"1", "t", "T", "TRUE", "true", "True"})
        if (s == y) return true;
    for (std::string_view n : {"0", "f", "F", "FALSE", "false", "False"})
        if (s == n) return false;
    return std::nullopt;
}

bool blank(std::string_view s) {
    for (char c : s)
        if (!std::isspace(static_cast<unsigned char>(c))) return false;
    return true;
}

// "H\:M\:S MM/DD/YYYY" in the local time zone (hours, minutes, seconds of one or two digits).
std::optional<Clock::time_point> absoluteTime(std::string_view s) {
    std::size_t i = 0;
    // Reads at most max digits and fails below min. The callers ask for no more than four, so v
    // cannot overflow.
    auto digits = [&](std::size_t min, std::size_t max) -> std::optional<int> {
        std::size_t n = 0;
        int v = 0;
        while (i < s.size() && n < max && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0'), ++n;
        if (n < min) return std::nullopt;
        return v;
    };
    auto literal = [&](std::string_view lit) {
        if (s.substr(i, lit.size()) != lit) return false;
        i += lit.size();
        return true;
    };
    auto h = digits(1, 2);
    if (!h || !literal("\\:")) return std::nullopt;
    auto m = digits(1, 2);
    if (!m || !literal("\\:")) return std::nullopt;
    auto sec = digits(1, 2);
    if (!sec || !literal(" ")) return std::nullopt;
    auto mon = digits(2, 2);
    if (!mon || !literal("/")) return std::nullopt;
    auto day = digits(2, 2);
    if (!day || !literal("/")) return std::nullopt;
    auto year = digits(4, 4);
    if (!year || i != s.size()) return std::nullopt;
    if (*h > 23 || *m > 59 || *sec > 59 || *mon < 1 || *mon > 12 || *day < 1 || *day > 31) return std::nullopt;
    std::tm tm{};
    tm.tm_year = *year - 1900;
    tm.tm_mon = *mon - 1;
    tm.tm_mday = *day;
    tm.tm_hour = *h;
    tm.tm_min = *m;
    tm.tm_sec = *sec;
    // -1 lets mktime work out whether daylight saving time applies at that moment.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    // mktime does not refuse such a day but moves it on: 02/31/2023 becomes 3 March, so tm_mday
    // comes back as 3 and differs from the 31 asked for.
    if (t == -1 || tm.tm_mday != *day) return std::nullopt;  // 02/31 and the like
    return Clock::from_time_t(t);
}

std::tm localTm(Clock::time_point t) {
    const std::time_t s = Clock::to_time_t(t);
    std::tm tm{};
    ::localtime_r(&s, &tm);
    return tm;
}

std::string timeText(Clock::time_point t) {
    const std::tm tm = localTm(t);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
    return buf;
}

template <class T>
bool compare(const std::string& op, const T& a, const T& b, bool& set) {
    // set tells whether op was one of the five known operators. For another one the answer is
    // true, so in checkFile such an operator does not refuse the file.
    set = true;
    if (op == ">") return a > b;
    if (op == ">=") return a >= b;
    if (op == "=") return a == b;
    if (op == "<=") return a <= b;
    if (op == "<") return a < b;
    set = false;
    return true;
}

std::string hexDigest(const EVP_MD* md, int fd, bool& readOk) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    readOk = false;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return {};
    // checkFile hashes the same descriptor twice, and the first pass leaves the offset at the end.
    // Without the rewind the second digest would be that of an empty file.
    if (::lseek(fd, 0, SEEK_SET) != 0) return {};
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {};
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(n));
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) return {};
    readOk = true;
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
    return hex;
}

kv::Result<bool> checkCertificate(EPCRule& rule, const RuleHost& host) {
    logger::Debugf("epc check certificate\n");
    if (rule.Content.size() < 4) return invalidInput(rule.Content);
    auto issuer = smartcard::ParseBase64DN(rule.Content[2]);
    if (!issuer) return kv::Fail(fmt::format("parse certificate issuer failed: {}", issuer.error()));
    // Without a certificate source the rule just does not pass; an unreadable issuer field has
    // already been reported as an error by then.
    if (!host.certificates) return false;
    cert::CertList list = host.certificates();
    if (list.error) return std::unexpected(*list.error);
    // The rule's issuer is rendered once, and a certificate matches when its own issuer gives
    // exactly the same text. Null entries in the list are skipped.
    const std::string wanted = issuer->String();
    for (const auto& c : list.certificates)
        if (c && smartcard::ExtractDNFromX509(c.get(), "Issuer").String() == wanted) return true;
    return false;
}

// The field, in lower case, is a POSIX extended regular expression searched for in each process's
// name (/proc/PID/comm, at most 15 characters), case-sensitively, as pgrep matches its pattern; no
// child is started. The pattern is the appliance's: it is matched by RE2 in linear time and bounded
// memory, and one that RE2 refuses (a repetition that would grow past the bound among them) fails the
// rule.
kv::Result<bool> checkProcess(EPCRule& rule, const RuleHost&) {
    logger::Debugf("epc check whether a process is running\n");
    if (rule.Content.empty()) return invalidInput(rule.Content);
    std::string name = rule.Content[0];
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    RE2::Options options;
    options.set_posix_syntax(true);
    options.set_longest_match(false);
    // The GNU extensions of pgrep's patterns (\w, \s, \b and their opposites).
    options.set_perl_classes(true);
    options.set_word_boundary(true);
    options.set_max_mem(kMaxPatternMemory);
    options.set_log_errors(false);
    const RE2 compiled(name, options);
    if (!compiled.ok())
        return kv::Fail(fmt::format("epc check process failed: the pattern {} does not compile: {}", name,
                                    compiled.error()));
    struct CloseDir {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> proc(::opendir("/proc"));
    if (!proc) return kv::FailErrno("epc check process failed: /proc", errno);
    std::vector<std::string> pids;
    while (dirent* e = ::readdir(proc.get())) {
        // Only the numeric entries of /proc are processes; "self", "meminfo" and the like are
        // passed over.
        if (!wholeNumber<long>(e->d_name)) continue;
        kv::UniqueFd fd(::open(fmt::format("/proc/{}/comm", e->d_name).c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) continue;  // ended meanwhile
        char buf[64];
        const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n <= 0) continue;
        std::string comm(buf, static_cast<std::size_t>(n));
        // The kernel ends comm with a newline. Left in place, it would keep a pattern such as
        // "^sshd$" from matching "sshd".
        if (comm.ends_with('\n')) comm.pop_back();
        if (RE2::PartialMatch(comm, compiled)) pids.emplace_back(e->d_name);
    }
    // No match is an error here, not false. Check counts both as not passed, but for an error it
    // also logs the text.
    if (pids.empty()) return kv::Fail("epc check process failed: no process matches " + name);
    logger::Debugf("process pids: {}\n", fmt::join(pids, "\n"));
    return true;
}

// The file-system calls of the FILE and DIRECTORY rules (see RuleHost::files): on the worker with its
// user's access, or here with the service's. Each answers 0 or the errno. What runs on the worker
// only reads: the log lines are written by the caller, after.
void onHost(const RuleHost& host, const std::function<void()>& calls) {
    // The callers' lambdas write to locals by reference, and those are read as soon as onHost
    // returns, so both branches must have finished the calls by then.
    if (host.files)
        host.files->Run(calls);
    else
        calls();
}

// To be called from inside onHost, like globPath and openPath, so that the call runs with the
// intended access. st is filled only when the answer is 0.
int statPath(const RuleHost& host, const std::string& path, struct stat& st) {
    if (!host.files) return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
    auto r = fsaccess::Stat(path);
    if (!r) return r.error();
    st = *r;
    return 0;
}

// The answer is read as glob's own code, GLOB_NOMATCH among them, and not as an errno. After the
// call checkFile frees g whatever the code is.
int globPath(const RuleHost& host, const std::string& pattern, glob_t& g) {
    return host.files ? fsaccess::Glob(pattern.c_str(), 0, &g) : ::glob(pattern.c_str(), 0, nullptr, &g);
}

// The open of a file to hash: it does not wait, and takes no terminal.
int openPath(const RuleHost& host, const std::string& path, kv::UniqueFd& out) {
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (!host.files) {
        out.Reset(::open(path.c_str(), kFlags));
        return out ? 0 : errno;
    }
    auto r = fsaccess::Open(path, kFlags);
    if (!r) return r.error();
    out = std::move(*r);
    return 0;
}

kv::Result<bool> checkDirectory(EPCRule& rule, const RuleHost& host) {
    if (rule.Content.empty()) return invalidInput(rule.Content);
    int err = 0;
    onHost(host, [&] {
        struct stat st {};
        err = statPath(host, rule.Content[0], st);  // a link counts by what it names
    });
    if (err == 0) return true;
    // Both mean that the path does not exist: ENOTDIR comes up when an earlier part of it, such as
    // "/etc/passwd" in "/etc/passwd/x", is no directory. Other codes, EACCES for one, leave the
    // question open and become an error.
    if (err == ENOENT || err == ENOTDIR) return false;
    return kv::Fail(fmt::format("Error occurred while checking directory existence: {}", kv::ErrnoText(err)));
}

kv::Result<bool> checkFile(EPCRule& rule, const RuleHost& host) {
    auto criteria = parseFileCriteria(rule.Content, Clock::now());
    if (!criteria) return std::unexpected(criteria.error());
    std::string path = criteria->Filename;
    // Only "*" and "?" make the name a pattern; one with just "[" in it is taken literally and
    // goes straight to the stat.
    const bool pattern = path.find_first_of("*?") != std::string::npos;
    int globbed = 0, err = 0;
    std::size_t matches = 0;
    struct stat st {};
    onHost(host, [&] {
        if (pattern) {
            glob_t g{};
            globbed = globPath(host, path, g);
            matches = g.gl_pathc;
            // The name is copied into path before globfree releases it. From here on path is the
            // first match, and the stat, the open and the messages about the file use it; later
            // matches are not looked at.
            if (globbed == 0 && matches > 0) path = g.gl_pathv[0];  // sorted by name
            ::globfree(&g);
            if (globbed != 0 || matches == 0) return;
        }
        err = statPath(host, path, st);
    });
    if (pattern) {
        if (globbed == GLOB_NOMATCH) return false;
        if (globbed != 0 || matches == 0)
            return kv::Fail(fmt::format("syntax error in pattern: {}", criteria->Filename));
    }
    if (err != 0) {
        // A plainly named file that is missing is an error, while a pattern without a match is
        // false above. Check refuses the rule either way.
        if (err == ENOENT || err == ENOTDIR) return kv::FailErrno("stat " + path, err);
        return kv::Fail(fmt::format("error occurred while checking file existence: {}", kv::ErrnoText(err)));
    }
    bool set = false;
    if (criteria->NeedValidSize) {
        logger::Debugf("need to check the file size\n");
        if (!compare(criteria->SizeOp, static_cast<std::int64_t>(st.st_size), criteria->Size, set)) return false;
    }
    if (criteria->NeedValidTime) {
        logger::Debugf("need to check the file midified time\n");
        const Clock::time_point m = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        Clock::time_point t = criteria->Time;
        std::tm ct = localTm(t);
        if (ct.tm_hour == 0 && ct.tm_min == 0 && ct.tm_sec == 0) {
            // Midnight: by date alone, so the criteria day takes the file's clock.
            const std::tm mt = localTm(m);
            // With a criteria day of 5 March and a file of 5 March 14:30:10, t becomes 5 March
            // 14:30:10. So "=" holds for a change at any time that day, and ">" only from 6 March
            // on.
            ct.tm_hour = mt.tm_hour;
            ct.tm_min = mt.tm_min;
            ct.tm_sec = mt.tm_sec;
            ct.tm_isdst = -1;
            // mktime works in whole seconds, so the file's fraction of a second is added back;
            // without it "=" would fail for most files.
            t = Clock::from_time_t(std::mktime(&ct)) + (m - Clock::from_time_t(Clock::to_time_t(m)));
        }
        logger::Debugf("The file ModTime is: {}\n", timeText(m));
        logger::Debugf("The criteria time is: {}\n", timeText(t));
        // A relative criterion compares ages, so the operands change places. With now at 10 March
        // and "7d", t is 3 March; a file of 1 March is nine days old, and ">" holds because t > m.
        const bool ok = criteria->RelativeTime ? compare(criteria->TimeOp, t, m, set)
                                               : compare(criteria->TimeOp, m, t, set);
        if (!ok) return false;
    }
    if (criteria->NeedValidHash) {
        logger::Debugf("need valid file md5 or hash value\n");
        // Only a regular file is read: a FIFO or a device could block the evaluation or never end.
        // The open does not wait either, and what it opened is checked again, in case the path
        // changed since the stat.
        auto notRegular = [&] {
            return kv::Fail(fmt::format("{} is no regular file, its hash is not read", path));
        };
        if (!S_ISREG(st.st_mode)) return notRegular();
        kv::UniqueFd fd;
        onHost(host, [&] { err = openPath(host, path, fd); });  // read here: the open checked the access
        if (!fd) return kv::FailErrno("open " + path, err);
        if (::fstat(fd.Get(), &st) != 0) return kv::FailErrno("stat " + path, errno);
        if (!S_ISREG(st.st_mode)) return notRegular();
        bool okMd5 = false, okSha = false;
        // HashVal may be either digest and nothing in the rule says which, so both are computed
        // and one match is enough. If either cannot be read to its end, the rule does not pass.
        const std::string md5 = hexDigest(EVP_md5(), fd.Get(), okMd5);
        const std::string sha1 = hexDigest(EVP_sha1(), fd.Get(), okSha);
        if (!okMd5 || !okSha) return false;
        return md5 == criteria->HashVal || sha1 == criteria->HashVal;
    }
    return true;
}

kv::Result<bool> checkOsVersion(EPCRule& rule, const RuleHost&) {
    logger::Debugf("check linux kernel version\n");
    if (rule.Content.size() < 2) return invalidInput(rule.Content);
    struct utsname u {};
    if (::uname(&u) != 0) return kv::FailErrno("check linux kernel version failed", errno);
    std::string_view release(u.release);
    // Cuts the distribution's suffix: "5.15.7-91-generic" becomes "5.15.7". Left in, the last part
    // "7-91-generic" would be no whole number and count 0 in compareVersions. Without a "-" the
    // whole release stays.
    release = release.substr(0, release.find('-'));
    logger::Debugf("local linux kernel version: {}\n", release);
    return compareVersions(release, rule.Content[0], rule.Content[1]);
}

// The fields the two SDK kinds share; nullopt with the error set when they do not read.
struct SdkFields {
    std::string vendor, product, op, version;
    bool flag9 = false;
};
kv::Result<SdkFields> sdkFields(const EPCRule& rule, const RuleHost& host, std::string_view parseWhat) {
    // Tested before the fields, so the handlers can use host.sdk without a test of their own once
    // sdkFields has succeeded.
    if (!host.sdk || !host.sdk->Initialized()) return kv::Fail("opswat manager doesn't initialize");
    const auto& c = rule.Content;
    if (c.size() < 10) return kv::Fail(fmt::format("unexpected content length: {}", c.size()));
    auto flag = yesNo(c[9]);
    if (!flag) return kv::Fail(fmt::format("{} failed: invalid yes/no value \"{}\"", parseWhat, c[9]));
    // The order of the values must follow the order of the members in SdkFields; four of them are
    // strings, so the compiler would not notice a swap.
    SdkFields f{c[1], c[2], c[3], c[4], *flag};
    // The marker, with its backslash, may stand anywhere in the field; the product is then passed
    // to the SDK as an empty text.
    if (f.product.find("[ANY\\]") != std::string::npos) f.product.clear();
    return f;
}

kv::Result<bool> checkAntiMalware(EPCRule& rule, const RuleHost& host) {
    logger::Debugf("EPC check AntiMalware\n");
    auto f = sdkFields(rule, host, "parse antiMalwareInfo");
    if (!f) return std::unexpected(f.error());
    // sdkFields has made sure of at least ten fields, so indexes 6 and 8 exist. They count by
    // being filled or not: a "0" there is passed on as true.
    return host.sdk->EvaluateOpswatAM4(f->vendor, f->product, f->op, f->version, !rule.Content[6].empty(),
                                       !rule.Content[8].empty(), f->flag9);
}

kv::Result<bool> checkFirewall(EPCRule& rule, const RuleHost& host) {
    logger::Debugf("EPC check Firewall\n");
    auto f = sdkFields(rule, host, "parse firewallInfo");
    if (!f) return std::unexpected(f.error());
    return host.sdk->EvaluateOpswatPfw4(f->vendor, f->product, f->op, f->version, f->flag9);
}

}  // namespace

// Fields by position: 0 name or pattern, 1 size operator, 2 size, 3 time operator, 4 clock, 5 date
// or age, 7 hash; 6 is not read. A size that is no whole number sets no size criterion, and a hash
// counts only with exactly eight fields. A time that looks present but does not read is an error.
// now is the base for ages.
kv::Result<fileCriteria> parseFileCriteria(std::vector<std::string>& content, Clock::time_point now) {
    if (content.size() < 7) return std::unexpected(invalidInput(content).error());
    fileCriteria c;
    c.Filename = content[0];
    c.SizeOp = content[1];
    c.TimeOp = content[3];
    if (auto size = wholeNumber<std::int64_t>(content[2])) {
        c.Size = *size;
        c.NeedValidSize = true;
    }
    // Written into the rule itself, not only the copy, so the result text later shows the
    // filled-in clock.
    if (blank(content[4])) content[4] = "0\\:0\\:0";
    const std::string clock = content[4];
    const std::string& when = content[5];
    // A "/" marks a calendar date. Otherwise two or more characters are an age in days, and a
    // shorter field sets no time criterion.
    if (when.find('/') != std::string::npos) {
        auto t = absoluteTime(clock + " " + when);
        if (!t) return kv::Fail(fmt::format("invalid time: {}", when));
        c.Time = *t;
        c.NeedValidTime = true;
    } else if (when.size() > 1) {
        std::vector<std::string_view> pieces;
        std::string_view rest(clock);
        for (std::size_t at; (at = rest.find(':')) != std::string_view::npos; rest.remove_prefix(at + 1))
            pieces.push_back(rest.substr(0, at));
        pieces.push_back(rest);
        if (pieces.size() != 3) return kv::Fail(fmt::format("invalid time format: {}", clock));
        static constexpr const char* kWhat[] = {"invalid hour: {}", "invalid minute: {}", "invalid second: {}"};
        std::int64_t parts[3] = {};
        for (int i = 0; i < 3; ++i) {
            // Splitting "1\:30\:0" at ":" leaves "1\", "30\" and "0"; the cut at the backslash
            // makes them 1, 30 and 0.
            auto v = wholeNumber<std::int64_t>(pieces[i].substr(0, pieces[i].find('\\')));
            if (!v) return kv::Fail(fmt::format(fmt::runtime(kWhat[i]), pieces[i]));
            parts[i] = *v;
        }
        // The last character is taken as a unit and dropped without a look at it: "7d" gives 7.
        const std::string_view daysText = std::string_view(when).substr(0, when.size() - 1);
        auto days = wholeNumber<std::int64_t>(daysText);
        if (!days) return kv::Fail(fmt::format("invalid days: {}", daysText));
        // The clock adds to the age: "7d" with "1\:30\:0" lies 169 hours and 30 minutes before
        // now.
        c.Time = now - std::chrono::hours(24 * *days + parts[0]) - std::chrono::minutes(parts[1]) -
                 std::chrono::seconds(parts[2]);
        c.NeedValidTime = true;
        c.RelativeTime = true;
    }
    if (content.size() == 8 && !content[7].empty()) {
        c.HashVal = content[7];
        c.NeedValidHash = true;
    }
    return c;
}

const std::map<std::string, epcHandler, std::less<>>& epcHandlers() {
    static const std::map<std::string, epcHandler, std::less<>> table = {
        {std::string(kLiteralCertificate), checkCertificate}, {std::string(kLiteralProcess), checkProcess},
        {std::string(kLiteralDirectory), checkDirectory},     {std::string(kLiteralFile), checkFile},
        {std::string(kLiteralOsVersion), checkOsVersion},     {std::string(kLiteralOpswatAV), checkAntiMalware},
        {std::string(kLiteralOpswatAS), checkAntiMalware},    {std::string(kLiteralOpswatPFW), checkFirewall},
    };
    return table;
}

kv::Result<std::unique_ptr<fsaccess::Worker>> FileAccessOf(std::int64_t owner) {
    // Null is a success here: root needs no worker, and onHost makes its calls directly when
    // host.files is null.
    if (owner == static_cast<std::int64_t>(kv::kRootUid)) return nullptr;
    // Tested before the cast to uid_t, which would turn a negative owner into a large id that
    // looks valid.
    if (owner < 0 || owner >= static_cast<std::int64_t>(kv::kNobodyUid))
        return kv::Fail("the login's user is not known");
    auto user = fsaccess::UserOf(static_cast<uid_t>(owner));
    if (!user) return std::unexpected(user.error());
    return fsaccess::Worker::Start(*user);
}

RuleLookup Handlers(const RuleHost& host) {
    // Both lambdas hold host by reference, so the RuleHost must outlive the lookup and every check
    // taken from it. For a kind not in the table the empty function makes Check log it as unknown
    // and fail the rule.
    return [&host](const Literal& kind) -> RuleCheck {
        auto it = epcHandlers().find(kind);
        if (it == epcHandlers().end()) return {};
        epcHandler h = it->second;
        return [h, &host](EPCRule& rule) { return h(rule, host); };
    };
}

}  // namespace epc
