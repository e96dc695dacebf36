// The tunnel's DNS on the host: an exclusive resolvconf record of the tunnel interface when the host's
// resolvconf is openresolv, otherwise a resolver file bind-mounted read-only over /etc/resolv.conf.
// That file lives in the service's own folder under /run (root's, writable by nobody else), never in
// a folder any user can write such as /dev/shm: another user can neither plant something at its
// place nor fill the file system it is written to.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/kv/error.h"
#include "service/pkg/netconf/runner.h"

namespace netconf {

inline constexpr const char* kResolverFile = "/run/koravel/resolv.conf";
inline constexpr const char* kSystemResolvConf = "/etc/resolv.conf";

struct DNSSetting {
    std::vector<std::string> DNSServers;
    std::vector<std::string> Suffixes;
    std::string IfaceName;
};

// dnsResolver: one per process (Resolver()); tests make their own with a RecordingRunner and paths
// in a temp folder.
struct DnsPaths {
    std::string resolverFile = kResolverFile;  // its folder is made (0755) when missing
    std::string resolvConf = kSystemResolvConf;
};

class DnsConfigurer {
  public:
    using Paths = DnsPaths;
    DnsConfigurer(bool hasResolvConf, Runner& runner = SystemRunner(), DnsPaths paths = DnsPaths());

    // Installs the setting. Bind mount: refused (nothing mounted) when the resolver file's folder is
    // a link, not a folder, owned by another user or writable by group or others.
    kv::Result<void> WriteDNSConf(const DNSSetting& setting);
    // Removes what WriteDNSConf installed: the resolvconf record, or the bind mount it made and its
    // file (a mount this object did not make is never unmounted).
    kv::Result<void> CleanDNSConf(const DNSSetting& setting);

    bool HasResolvConf() const { return hasResolvConf_; }
    const Paths& GetPaths() const { return paths_; }

  private:
    bool hasResolvConf_;
    Runner* runner_;
    Paths paths_;
    std::mutex mu_;
    int mounts_ = 0;  // bind mounts made by WriteDNSConf and not yet removed
};

// Whether "resolvconf --version" runs and prints a text beginning with "openresolv".
bool DetectOpenresolv(Runner& runner);
// The process's configurator, detected on the first call (concurrent first calls wait for it).
DnsConfigurer& Resolver();

// Removes a bind-mounted resolver file once its mount is gone; a missing file is no error.
kv::Result<void> RemoveResolverFile(const std::string& path);

// The resolvconf input: "nameserver X\n" per server up to the first empty one, then "search a b"
// (no final line feed). Invalid servers and suffixes are logged and left out.
std::string ResolverText(const DNSSetting& setting);
// The bind-mounted file: the five-line header naming the interface, an empty line, every non-empty
// valid server, then the search line.
std::string ResolverFile(const DNSSetting& setting);

}  // namespace netconf
