/*
 * Streams a reply body to memory or a file while counting it against a limit. UseFd or OpenFile
 * picks a file before the first bytes arrive. Take checks the declared length once per reply and
 * hands each block to append. Commit syncs the temporary file and renames it, and the destructor
 * removes one that was never committed.
 */
#include "service/app/request/body_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <utility>

#include "common/kv/files.h"
#include "service/app/request/client.h"

namespace request::detail {

namespace {

// A plain (not encoded) body that declares a length over `limit`.
bool declaredOver(const HeaderList& headers, std::size_t limit) {
    // Compared only after the loop, so the order of the two headers does not matter. A value that
    // is not wholly a number, or overflows, leaves it unchanged.
    std::optional<unsigned long long> length;
    for (const auto& [name, value] : headers) {
        if (equalsNoCase(name, "Content-Encoding") && !value.empty() && !equalsNoCase(value, "identity"))
            return false;
        if (equalsNoCase(name, "Content-Length")) {
            unsigned long long n = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec == std::errc() && end == value.data() + value.size()) length = n;
        }
    }
    return length && *length > limit;
}

}  // namespace

BodySink::~BodySink() {
    fd_.Reset();
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

void BodySink::UseFd(int fd) {
    borrowed_ = fd;
    start_ = ::lseek(fd, 0, SEEK_CUR);
    // A pipe or socket cannot seek, so its start counts as 0.
    if (start_ < 0) start_ = 0;
}

kv::Result<void> BodySink::OpenFile(const std::string& target) {
    std::string dir = kv::DirName(target);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        if (auto made = kv::MakeDirs(dir, 0755); !made) return std::unexpected(made.error());
    }
    target_ = target;
    temp_ = dir + "/." + std::string(kv::BaseName(target)) + ".XXXXXX";
    // mkostemp opens with O_CREAT|O_EXCL, so an existing name or link is never followed.
    fd_.Reset(::mkostemp(temp_.data(), O_CLOEXEC));
    if (!fd_) {
        int err = errno;
        // Emptied so that the destructor does not unlink a name that was never created.
        temp_.clear();
        return kv::FailErrno("create output file", err);
    }
    ::fchmod(fd_.Get(), 0644);
    return {};
}

void BodySink::Reset() {
    body_.clear();
    // The sink's own file is emptied, a borrowed one is cut back to where this body began.
    if (int fd = fileFd(); fd >= 0) {
        (void)::ftruncate(fd, fd_ ? 0 : start_);
        ::lseek(fd, fd_ ? 0 : start_, SEEK_SET);
    }
    bodySeen_ = false;
    failed_ = false;
    tooLarge_ = false;
    size_ = 0;
}

bool BodySink::Take(const HeaderList& headers, const char* data, std::size_t size) {
    if (!bodySeen_) {
        bodySeen_ = true;
        if (declaredOver(headers, limit_)) {
            tooLarge_ = true;
            return false;
        }
    }
    return append(data, size);
}

bool BodySink::append(const char* data, std::size_t size) {
    // size_ never exceeds limit_, so the subtraction cannot wrap. With a limit of 10 and 8 bytes
    // taken, a block of 3 is refused whole.
    if (size > limit_ - size_) {
        tooLarge_ = true;
        return false;
    }
    size_ += size;
    const int fd = fileFd();
    if (fd < 0) {
        body_.append(data, size);
        return true;
    }
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed_ = true;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

kv::Result<void> BodySink::Commit() {
    if (!fd_) return {};
    kv::UniqueFd fd = std::move(fd_);
    bool ok = ::fsync(fd.Get()) == 0;
    // Saved before the close can change errno.
    int err = errno;
    fd.Reset();
    if (!ok) return kv::FailErrno("write output file", err);
    // On failure temp_ stays set, so the destructor still removes the file.
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return kv::FailErrno("replace output file", errno);
    temp_.clear();
    return {};
}

}  // namespace request::detail
