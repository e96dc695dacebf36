/*
 * Runs a Squid proxy on a local port with password-protected access, for as long as a test needs
 * it. The constructor writes the password file, the optional hosts file and the configuration into
 * one folder, hands them to the proxy user when running as root, and only then launches Squid and
 * waits for its port. The log readers look into that same folder, and Logged() polls it because
 * entries may arrive after the request that caused them.
 */
#include "tests/support/squid.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/kv/process.h"

namespace testsupport {

bool Squid::Installed() {
    return std::filesystem::exists(kProgram);
}

Squid::Squid(const SquidOptions& options) {
    port_ = FreePort();
    const std::string& d = dir_.Path();
    ::chmod(d.c_str(), 0755);
    std::string htpasswd;
    for (const auto& [name, password] : options.users) {
        // A failed hash leaves the constructor before Squid is launched.
        auto hash = kv::Run({"/usr/bin/openssl", "passwd", "-apr1", password}, "");
        if (!hash || hash->exitStatus != 0) return;
        // The program's output ends with a line break, which would split the name:hash entry over
        // two lines.
        std::string line = hash->out;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        htpasswd += name + ":" + line + "\n";
    }
    WriteFile(d + "/htpasswd", htpasswd);
    // Paths relative to the folder that change owner below; the empty one is the folder itself.
    std::vector<std::string> files{"", "/cache.log", "/htpasswd", "/squid.conf"};
    std::string extra;
    if (!options.hosts.empty()) {
        WriteFile(d + "/hosts", options.hosts);
        extra += fmt::format("hosts_file {}/hosts\n", d);
        files.push_back("/hosts");
    }
    if (options.accessLog) {
        // Created empty beforehand so that the ownership change finds a file to act on.
        WriteFile(d + "/access.log", "");
        extra += fmt::format("access_log stdio:{}/access.log\n", d);
        files.push_back("/access.log");
    } else {
        extra += "access_log none\n";
    }
    const std::string access = options.onlyLocal ? "acl here dst 127.0.0.0/8 0.0.0.0/32\n"
                                                   "http_access allow authed here\n"
                                                 : "http_access allow authed\n";
    // {access} and {extra} bring their own line ends, which is why the next directive follows them
    // directly.
    WriteFile(d + "/squid.conf", fmt::format(R"(http_port 127.0.0.1:{port}
auth_param basic program /usr/lib/squid/basic_ncsa_auth {dir}/htpasswd
auth_param basic realm kv-test
auth_param basic children 2
acl authed proxy_auth REQUIRED
{access}http_access deny all
cache deny all
{extra}cache_store_log none
cache_log {dir}/cache.log
pid_filename none
coredump_dir {dir}
shutdown_lifetime 0 seconds
cache_effective_user proxy
)",
                                             fmt::arg("port", port_), fmt::arg("dir", d),
                                             fmt::arg("access", access), fmt::arg("extra", extra)));
    WriteFile(d + "/cache.log", "");
    // Squid drops to the proxy user when started as root: that user must read and write its files.
    if (::geteuid() == 0) {
        if (const passwd* pw = ::getpwnam("proxy")) {
            for (const auto& f : files) (void)!::chown((d + f).c_str(), pw->pw_uid, pw->pw_gid);
        }
    }
    // -N keeps Squid from detaching, so child_ stays the process that Stop() ends.
    child_ =
        std::make_unique<ChildProcess>(std::vector<std::string>{kProgram, "-N", "-f", d + "/squid.conf"});
    // A child that has already exited skips the wait for the port.
    ready_ = child_->Running() && WaitForPort(port_, std::chrono::seconds(15));
}

std::string Squid::Log() const {
    return ReadFile(dir_.Path() + "/cache.log");
}

std::string Squid::AccessLog() const {
    return ReadFile(dir_.Path() + "/access.log");
}

// True when a single line holds all the texts, in any order; texts spread over two lines don't
// count. The log is reread whole every 50 ms for about 10 seconds, with at least one look.
bool Squid::Logged(const std::vector<std::string>& texts) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        std::istringstream lines(AccessLog());
        for (std::string line; std::getline(lines, line);) {
            bool all = true;
            for (const auto& t : texts) all = all && line.find(t) != std::string::npos;
            if (all) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

void Squid::Stop() {
    // There is no child when the constructor gave up early.
    if (child_) child_->Terminate();
    ready_ = false;
}

}  // namespace testsupport
