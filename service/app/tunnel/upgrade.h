// The pieces of the upgrade check: versions, the archive download and the script copy.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "common/kv/error.h"
#include "common/kv/process.h"
#include "service/app/tunnel/params.h"

namespace tunnel {

struct KvVersion {
    std::string linuxMinGoodVer;
    std::string linuxVer;
    int krAllowDisableUpdate = 0;

    std::string String() const;
};

bool checkInstallViaTgz(const std::string& markerFile);
// "0x" and two hex digits each of major and minor, four of the patch; empty unless three numbers.
std::string getLocalHexVersion(std::string_view version);
// serverType: 1 a UTM firewall (which lets no user setting stop an upgrade when it says nothing).
kv::Result<KvVersion> fetchKvVersion(const ApplianceEnv& env, int serverType);
bool biggerOrEqualVersion(std::string_view a, std::string_view b);
bool biggerVersion(std::string_view a, std::string_view b);
// Fetches the installer archive into `destination`, a new file of ours (mode 0600), flushed. The name
// lies in a folder every user can write (the sticky /tmp): a file or link there is unlinked, never
// followed, and a folder moved aside whole under a unique name beside it (its contents are its
// owner's); when the name is taken again before the file is made, the download fails.
kv::Result<void> downloadKv(const ApplianceEnv& env, const std::string& destination,
                            std::chrono::seconds timeout);
// Makes `destination` a new file of ours with the bytes of `source`, mode 0744 at the end. Its name
// is taken back as downloadKv's is; when it is taken again before the file is made, the copy fails.
kv::Result<void> copyFile(const std::string& source, const std::string& destination);
// Starts `path` without arguments and without waiting, with the signal mask emptied and every
// signal's default restored; `reaper` reaps it as soon as it ends.
kv::Result<pid_t> startProcess(kv::ChildReaper& reaper, const std::string& path);

}  // namespace tunnel
