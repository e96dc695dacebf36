// The command group "log": debug logging on or off, and the export of the logs with a snapshot of
// the host's network and system state. Outside programs run with argument vectors (never through
// a shell) and a time limit each.
//
// Root runs the export too, into folders that others may write (the export folder, and the home
// folder of the user whose HOME root kept): every file it writes there is made anew with
// O_CREAT|O_EXCL|O_NOFOLLOW in a folder opened once, so a link planted under the file's name is
// never followed. The archive is written by kvcli itself from the folders it opened (log_archive.h):
// no name is handed to another program, and no folder is reached by its path again.
//
// Root's export reaches its folders one part at a time from a descriptor it holds: the export folder
// from "/", following root's own links only until it reaches a user's folder, and, with another
// user's HOME (kept by "sudo -E" or "su -m"), the snapshot folder from that home folder. In a user's
// folder no link is followed, a folder that is neither root's nor that user's is refused, and
// whatever the export makes there (folders, snapshot files, the archive) is given to that user on the
// descriptor it was made as.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <iterator>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "cli/cmd/commands.h"
#include "cli/cmd/connection.h"
#include "cli/cmd/log_archive.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/terminal.h"
#include "cli/internal/info/info.h"
#include "cli/internal/utils/utils.h"
#include "common/kv/accounts.h"
#include "common/kv/files.h"
#include "common/kv/printable.h"
#include "common/kv/process.h"
#include "common/kv/unique_fd.h"

namespace cmd {
namespace {

constexpr std::string_view kServiceLogDir = "/var/log/Veltrane/Koravel";
constexpr std::string_view kGuiLogSuffix = "/.Veltrane/Koravel/log";
constexpr std::string_view kDownloads = "/Downloads";
constexpr auto kSnapshotLimit = std::chrono::seconds(30);
constexpr auto kArchiveLimit = std::chrono::seconds(300);

std::string homeDir() {
    const char* h = std::getenv("HOME");
    return h ? h : "";
}

// How a program run ended: its exit status, or a failure text (not started, killed, timed out).
struct RunResult {
    int status = -1;
    std::string failure;  // empty when it ran and exited 0
};

// Runs argv with standard output on `outFd` and error output on `errFd`
// (-1: the null device), or, with `collect`, both outputs into `collected`, and waits for the
// program itself: a background job it leaves holding the output holds nothing up. A program still
// running after `limit` is killed.
RunResult runLimited(const std::vector<std::string>& argv, int outFd, int errFd, std::chrono::seconds limit,
                     std::string* collected = nullptr) {
    std::optional<kv::CaptureFile> capture;
    if (collected) {
        auto made = kv::CaptureFile::Make();
        if (!made) return {-1, made.error().message};
        capture.emplace(std::move(*made));
        outFd = errFd = capture->Fd();
    }
    auto pid = kv::Spawn(argv, {.in = kv::kNullStream,
                                .out = outFd < 0 ? kv::kNullStream : outFd,
                                .err = errFd < 0 ? kv::kNullStream : errFd});
    if (!pid) return {-1, fmt::format("exec: \"{}\": {}", argv[0], std::strerror(pid.error().code))};
    auto ended = kv::WaitExit(*pid, limit);
    if (capture) *collected = capture->Text();
    if (!ended) {
        if (ended.error().code == ETIMEDOUT)
            return {-1, fmt::format("{}: no result within {} seconds", argv[0], limit.count())};
        return {-1, ended.error().message};
    }
    if (ended->signal != 0) return {ended->Status(), fmt::format("signal: {}", strsignal(ended->signal))};
    if (ended->code != 0) return {ended->code, fmt::format("exit status {}", ended->code)};
    return {0, ""};
}

// The owner that what the export makes in a folder is given: the user whose folder it lies in.
struct Owner {
    uid_t uid;
    gid_t gid;
};

// The owner `uid` with its own group (from the user database; `fallback` when it has none).
Owner ownerOf(uid_t uid, gid_t fallback) {
    const auto account = kv::AccountOf(uid);
    return {uid, account ? account->gid : fallback};
}

// The home folder of HOME, and whether root's export works in it as in another user's.
struct Home {
    std::string path;             // HOME, absolute and without "." or ".." parts ("/" when HOME is empty)
    kv::UniqueFd fd;              // the home folder, followed where HOME leads; -1 when it cannot be opened
    std::optional<Owner> others;  // root's kvcli, and the home folder is not root's: its owner
};

// A path as an absolute one in normal form: a relative one is taken from the working folder.
std::string normalPath(const std::string& path) {
    std::filesystem::path p(path.empty() ? "/" : path);
    if (p.is_relative()) {
        std::error_code ec;
        p = std::filesystem::current_path(ec) / p;
    }
    std::string text = p.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

Home openHome(const std::string& home) {
    Home h;
    h.path = normalPath(home);
    h.fd.Reset(::open(home.empty() ? "/" : home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (h.fd && ::geteuid() == 0 && ::fstat(h.fd.Get(), &st) == 0 && st.st_uid != 0)
        h.others = ownerOf(st.st_uid, st.st_gid);
    return h;
}

// How many of root's links a walk follows at most, as the kernel does.
constexpr int kMaxLinks = 40;

// Root's walk to a folder, one part at a time from the folder open at `dir` (named `where`, "" for
// "/"), without following a link; a missing part is made with `mode` (less the file-creation mask).
// Once the walk is in a user's folder (`owner` given, or a folder met that is not root's), that user
// owns what it makes there and every folder below must be root's or that user's. Before that, in
// root's folders, a link of root's is followed with `rootLinks` (root made it). Any other link, a part
// that is no folder and a folder of a third user's fail with a text that names them, and nothing is
// made in or below them. `owner` is left as the user whose folder the walk ended in.
kv::Result<kv::UniqueFd> walkAsRoot(kv::UniqueFd dir, std::string where, std::deque<std::string> parts,
                                    std::optional<Owner>& owner, mode_t mode, bool rootLinks) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int links = 0;
    while (!parts.empty()) {
        const std::string part = std::move(parts.front());
        parts.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {  // from the target of a link of root's, in root's folders
            // Up out of a user's folder the walk would take that user's ownership into root's.
            if (owner)
                return kv::Fail(where + "/..: root's export goes no higher than a user's folder it reached");
            dir.Reset(::openat(dir.Get(), "..", kFlags));
            if (!dir) return kv::FailErrno("open " + where + "/..", errno);
            where = where.empty() ? "" : kv::DirName(where);
            if (where == "/") where.clear();
            continue;
        }
        const std::string at = where + "/" + part;
        kv::UniqueFd fd(::openat(dir.Get(), part.c_str(), kFlags));
        bool made = false;
        if (!fd && errno == ENOENT) {
            if (::mkdirat(dir.Get(), part.c_str(), mode) == 0)
                made = true;
            else if (errno != EEXIST)
                return kv::FailErrno("make " + at, errno);
            fd.Reset(::openat(dir.Get(), part.c_str(), kFlags));
        }
        if (!fd) {
            const int err = errno;
            struct stat link {};
            if (::fstatat(dir.Get(), part.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode))
                return kv::FailErrno("open " + at, err);
            if (owner)
                return kv::Fail(
                    fmt::format("{} is a link in another user's folder: root's export follows no "
                                "such link, and made nothing there",
                                at));
            if (!rootLinks || link.st_uid != 0)
                return kv::Fail(
                    fmt::format("{} is another user's link: root's export follows no such link, and "
                                "made nothing there",
                                at));
            if (++links > kMaxLinks) return kv::FailErrno("open " + at, ELOOP);
            std::string target(PATH_MAX, '\0');
            const ssize_t n = ::readlinkat(dir.Get(), part.c_str(), target.data(), target.size());
            if (n < 0) return kv::FailErrno("read link " + at, errno);
            target.resize(static_cast<std::size_t>(n));
            const std::filesystem::path to(target);
            parts.insert(parts.begin(), to.begin(), to.end());
            if (to.is_absolute()) {
                parts.pop_front();  // the root name "/"
                dir.Reset(::open("/", kFlags));
                if (!dir) return kv::FailErrno("open /", errno);
                where.clear();
            }
            continue;
        }
        struct stat st {};
        if (::fstat(fd.Get(), &st) != 0) return kv::FailErrno("stat " + at, errno);
        if (owner && st.st_uid != 0 && st.st_uid != owner->uid)
            return kv::Fail(
                fmt::format("{} belongs to neither root nor uid {}, whose folder it lies in: root's "
                            "export makes nothing there",
                            at, owner->uid));
        if (!owner && st.st_uid != 0) owner = ownerOf(st.st_uid, st.st_gid);
        // A folder made in a user's folder is given to that user only while it is root's and empty:
        // one put in its place meanwhile (the user may rename in its own folder) keeps its owner.
        if (made && owner && st.st_uid == 0) {
            auto names = kv::ListFolder(fd.Get(), at);
            if (names && names->empty() && ::fchown(fd.Get(), owner->uid, owner->gid) != 0)
                return kv::FailErrno("give " + at + " to its folder's owner", errno);
        }
        dir = std::move(fd);
        where = at;
    }
    return dir;
}

// The GUI log folder below `home`, opened as a folder. The home folder is followed where it leads
// (the user named it); each folder below it is opened without following a link, and made (mode
// 0700) when it is missing. Nothing when a part is a link or no folder, or cannot be made.
kv::UniqueFd openGuiLogDir(const std::string& home) {
    kv::UniqueFd dir(::open(home.empty() ? "/" : home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const char* part : {".Veltrane", "Koravel", "log"}) {
        if (!dir) break;
        int fd = ::openat(dir.Get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && ::mkdirat(dir.Get(), part, 0700) == 0)
            fd = ::openat(dir.Get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        dir.Reset(fd);
    }
    return dir;
}

// A snapshot file made anew in the folder `dir`: whatever has its name (an earlier snapshot, a link,
// a FIFO) is removed first, never followed or opened. Nothing when the name cannot be taken (a
// folder of that name, or a link planted again in between).
kv::UniqueFd createSnapshot(int dir, std::string_view name) {
    std::string file(name.substr(name.starts_with('/') ? 1 : 0));
    ::unlinkat(dir, file.c_str(), 0);
    return kv::UniqueFd(
        ::openat(dir, file.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0644));
}

// Writes `text` whole; false when a write fails.
bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Gives the file open at `fd` to `owner`, when there is one; false when that fails.
bool giveTo(int fd, const std::optional<Owner>& owner) {
    return !owner || ::fchown(fd, owner->uid, owner->gid) == 0;
}

struct LogTarBuilder {
    std::vector<std::string> filenames;
    std::string distFilename;
    // Who the snapshot files and the archive are given to.
    std::optional<Owner> snapshotOwner, archiveOwner;

    // A snapshot file made anew and given to its owner; nothing when either fails.
    kv::UniqueFd snapshot(int dir, std::string_view name) const {
        kv::UniqueFd f = createSnapshot(dir, name);
        if (f && !giveTo(f.Get(), snapshotOwner)) {
            ::unlinkat(dir, std::string(name.substr(name.starts_with('/') ? 1 : 0)).c_str(), 0);
            return kv::UniqueFd();
        }
        return f;
    }

    void RefreshLog(int dir, const std::string& name, const std::vector<std::string>& argv) {
        kv::UniqueFd f = snapshot(dir, name);
        if (!f) return;
        std::string out;
        RunResult r = runLimited(argv, -1, -1, kSnapshotLimit, &out);
        writeAll(f.Get(), r.failure.empty() ? std::string_view(out) : std::string_view(r.failure));
        filenames.push_back(name);
    }

    void RefreshIp(int dir) {
        kv::UniqueFd f = snapshot(dir, "ip.txt");
        if (!f) return;
        writeAll(f.Get(), "ip rule:\n");
        runLimited({"ip", "rule"}, f.Get(), f.Get(), kSnapshotLimit);
    }

    void RefreshIpRoute(int dir) {
        kv::UniqueFd f = snapshot(dir, "ip-route.txt");
        if (!f) return;
        struct Row {
            std::string_view header, family, table;
            bool errors;
        };
        static constexpr Row rows[] = {
            {"\nipv4 main:\n", "-4", "main", true},       {"\nipv4 default:\n", "-4", "default", true},
            {"\nipv4 local:\n", "-4", "local", false},    {"\nipv6 main:\n", "-6", "main", true},
            {"\nipv6 default:\n", "-6", "default", true}, {"\nipv6 local:\n", "-6", "local", true}};
        for (const Row& r : rows) {
            writeAll(f.Get(), r.header);
            runLimited({"ip", std::string(r.family), "route", "show", "table", std::string(r.table)}, f.Get(),
                       r.errors ? f.Get() : -1, kSnapshotLimit);
        }
    }

    kv::Result<void> ChooseDist(const std::string& exportDir) {
        std::time_t now = std::time(nullptr);
        std::tm t{};
        ::localtime_r(&now, &t);
        distFilename =
            exportDir + fmt::format("KoravelLog-{}-{:02}-{:02}T{:02}-{:02}-{:02}.tar.gz", t.tm_year + 1900,
                                    t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
        return {};
    }

    // The archive is made here, in the export folder `exportDir` (opened as a folder), with mode
    // 0600: it holds the service log, which only root and the group may read. A name that is taken
    // already, by a link or anything else, is an error. It holds what each folder holds under "./"
    // and no entry for either folder itself, which would give its mode and owner to the folder that
    // the archive is extracted into. An archive that fails is emptied and removed.
    kv::Result<void> MakeTar(int exportDir, int gui, const std::string& guiDir,
                             const std::string& serviceDir) {
        kv::UniqueFd service(::open(serviceDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!service) return kv::FailErrno("compress log file failed: open " + serviceDir, errno);
        std::vector<ArchivedFolder> folders{{service.Get(), serviceDir}};
        if (gui >= 0) folders.push_back({gui, guiDir});
        std::string name(kv::BaseName(distFilename));
        kv::UniqueFd archive(
            ::openat(exportDir, name.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600));
        if (!archive) return kv::FailErrno("open " + distFilename, errno);
        if (!giveTo(archive.Get(), archiveOwner)) {
            const int err = errno;
            discard(exportDir, name, archive.Get());
            return kv::FailErrno("give " + distFilename + " to the home's owner", err);
        }
        if (auto r = WriteFolderArchive(archive.Get(), folders, kArchiveLimit); !r) {
            discard(exportDir, name, archive.Get());
            return kv::Fail("compress log file failed: " + r.error().message);
        }
        return {};
    }

    // The failed archive open at `fd` emptied, and its name `name` in `exportDir` removed while it is
    // still this archive's (whoever may write the folder may have put another file there).
    static void discard(int exportDir, const std::string& name, int fd) {
        (void)::ftruncate(fd, 0);
        struct stat mine {
        }, there{};
        if (::fstat(fd, &mine) == 0 && ::fstatat(exportDir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            mine.st_dev == there.st_dev && mine.st_ino == there.st_ino)
            ::unlinkat(exportDir, name.c_str(), 0);
    }
};

// The export into `exportDir`, opened at `exportFd` (-1: opened here by its path; root's is opened
// already), whose archive is given to `exportOwner` (in a user's folder), with the snapshot in the GUI
// log folder of the home folder `home`.
kv::Result<std::string> ExportLog(const std::string& exportDir, kv::UniqueFd exportFd,
                                  std::optional<Owner> exportOwner, const Home& home,
                                  const std::string& serviceDir) {
    LogTarBuilder b;
    b.archiveOwner = exportOwner;
    if (!exportFd) {
        exportFd.Reset(::open(exportDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!exportFd) return kv::FailErrno("export log failed: open " + exportDir, errno);
    }
    const std::string homeText = homeDir();
    const std::string guiDir = homeText + std::string(kGuiLogSuffix);
    kv::UniqueFd gui;
    if (home.others) {
        // Root in another user's home: the snapshot folder is that user's, reached as root's walk
        // reaches a folder in a user's folder.
        std::optional<Owner> owner = home.others;
        kv::UniqueFd top(::openat(home.fd.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!top) return kv::FailErrno("open " + home.path, errno);
        auto opened = walkAsRoot(std::move(top), home.path == "/" ? "" : home.path,
                                 {".Veltrane", "Koravel", "log"}, owner, 0700, false);
        if (!opened) return std::unexpected(opened.error());  // as the export folder's refusal says it
        gui = std::move(*opened);
        b.snapshotOwner = owner;
    } else {
        gui = openGuiLogDir(homeText);
    }
    if (gui) {
        b.RefreshLog(gui.Get(), "/ip-address.txt", {"ip", "address"});
        b.RefreshIp(gui.Get());
        b.RefreshIpRoute(gui.Get());
        if (cliutils::FindOnPath({"lshw"}).empty()) {
            // Without the program its file is left out, not filled with the failure, and nothing of an
            // earlier export stays in its place.
            ::unlinkat(gui.Get(), "hardware.txt", 0);
            client::Print("lshw is not installed: the hardware list is left out of the export.\n");
        } else {
            b.RefreshLog(gui.Get(), "/hardware.txt", {"lshw"});
        }
        b.RefreshLog(gui.Get(), "/os.txt", {"uname", "-a"});
    }
    if (auto r = b.ChooseDist(exportDir); !r) return kv::Fail("export log failed: " + r.error().message);
    if (auto r = b.MakeTar(exportFd.Get(), gui ? gui.Get() : -1, guiDir, serviceDir); !r)
        return kv::Fail("export log failed: " + r.error().message);
    return exportDir;
}

void doExportLogs(Command& c, const std::vector<std::string>&) {
    std::string dir = c.GetString("path");
    if (dir.empty()) dir = homeDir() + std::string(kDownloads);
    if (dir.back() != '/') dir += '/';
    const Home home = openHome(homeDir());
    // Root's export folder is walked to from "/" (and made), following only root's own links before
    // the walk reaches a user's folder and none after; the archive made in a user's folder is its.
    kv::UniqueFd exportFd;
    std::optional<Owner> exportOwner;
    if (::geteuid() == 0) {
        kv::UniqueFd top(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!top) {
            client::PrintFailure(fmt::format("Failed to export logs: open /: {}\n", std::strerror(errno)));
            return;
        }
        const std::filesystem::path path(normalPath(dir));
        auto opened =
            walkAsRoot(std::move(top), "", {std::next(path.begin()), path.end()}, exportOwner, 0777, true);
        if (!opened) {
            client::PrintFailure(
                fmt::format("Failed to export logs: {}\n", kv::Printable(opened.error().message)));
            return;
        }
        exportFd = std::move(*opened);
    }
    struct stat st {};
    if (!exportFd && ::stat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            std::error_code ec;
            std::filesystem::create_directories(dir, ec);  // a failure shows in the archive step
        } else {
            client::PrintFailure(
                fmt::format("Failed to export logs: stat {}: {}\n", dir, std::strerror(errno)));
            return;
        }
    }
    auto r = ExportLog(dir, std::move(exportFd), exportOwner, home, std::string(kServiceLogDir));
    if (!r) {
        client::PrintFailure(fmt::format("Failed to export logs: {}\n", kv::Printable(r.error().message)));
        return;
    }
    client::Print(fmt::format("Log files save to '{}' directory.\n", *r));
}

void doEnableDebugLog(Command&, const std::vector<std::string>& args) {
    std::string level = args[0];
    for (char& ch : level) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    bool on;
    if (level == "on" || level == "enable")
        on = true;
    else if (level == "off" || level == "disable")
        on = false;
    else {
        client::PrintFailure(fmt::format("Invalid level '{}', accepts 'on', 'off'\n", level));
        return;
    }
    auto reply = client::Request(constants::Message::SetSettingRequest,
                                 on ? R"({"debugOn":true})" : R"({"debugOn":false})");
    if (!reply) {
        client::PrintFailure(fmt::format("Error: {}\n", reply.error().message));
        return;
    }
    if (auto status = client::StatusOf(*reply); status != 0) {
        client::PrintFailure(fmt::format("Failed: {}\n", refusalText(*reply, status)));
        return;
    }
    client::Print(on ? "Debug log is enabled successfully.\n" : "Debug log is disabled successfully.\n");
}

}  // namespace

std::unique_ptr<Command> NewLogCommand() {
    auto c = std::make_unique<Command>();
    c->Use = "log";
    c->Short = "Use 'log' command to manage Koravel logs";
    c->Long = c->Short;

    auto exp = std::make_unique<Command>();
    exp->Use = "export";
    exp->Short = "Use 'export' command to export logs";
    exp->Long = "Export Koravel logs with 'log export' command.";
    exp->Example = cliinfo::Name + " log export -p ~/Downloads/";
    exp->Args = ArgRule::NoArgs();
    exp->StringFlag("path", 'p', "", "export logs path");
    exp->Run = doExportLogs;

    auto debug = std::make_unique<Command>();
    debug->Use = "debug <on|off>";
    debug->Short = "Use 'log debug' command to control log level";
    debug->Long = "Enable or disable Koravel debug log with 'log debug' command.";
    debug->Args = ArgRule::ExactArgs(1);
    debug->Run = doEnableDebugLog;

    c->AddCommand(std::move(exp));
    c->AddCommand(std::move(debug));
    return c;
}

}  // namespace cmd
