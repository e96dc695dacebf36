// The identity the service reports for this machine: a device id that survives restarts (kept
// encrypted in a file), the host name and the operating system's name.
#pragma once

#include <string>
#include <string_view>

#include "common/kv/error.h"

namespace info {

inline constexpr const char* kDeviceIdFile = "/.Veltrane/Koravel/device/uuid";
inline constexpr const char* kOsReleaseFile = "/etc/os-release";

inline constexpr const char* kErrUuidBroken = "uuid file is broken";
inline constexpr const char* kErrNoUuid = "no uuid saved for this device";

// The files of the device identity; the defaults are the service's. Tests point them into a
// temporary folder, so that no test writes the machine's device id.
struct Paths {
    std::string deviceIdFile = kDeviceIdFile;
};

// Sets the files used by GetDeviceId (Paths{} until set).
void SetPaths(Paths paths);
// Shorthand for SetPaths with only the device-id file.
void InitDeviceIdFile(const std::string& path);

// The device id: made with its file on the first call ever, read from the file on every later call
// (nothing is cached). A file that does not decrypt, or decrypts to an empty text, is removed and
// the error returned, so the next call makes a new id. Thread-safe: concurrent callers get the same
// id.
kv::Result<std::string> GetDeviceId();

// The host name as the kernel reports it.
kv::Result<std::string> GetDeviceName();

// The PRETTY_NAME value of the os-release file, read through `cat`; empty when it is missing or not
// in double quotes.
kv::Result<std::string> GetDeviceVersion(const std::string& osRelease = kOsReleaseFile);

namespace detail {
// The PRETTY_NAME value in an os-release text (see GetDeviceVersion).
std::string PrettyName(std::string_view text);
// A random version-4 UUID in its 36-character lower-case text form.
kv::Result<std::string> NewUuid();
}  // namespace detail

}  // namespace info
