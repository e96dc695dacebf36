// The program's log: each line is "YYYY/MM/DD HH:MM:SS message" in local time, written to standard
// output and, once Open succeeded, to the log file too. Safe to use from every thread.
#pragma once

#include <expected>
#include <mutex>
#include <string>
#include <string_view>

namespace zorvik {

class Log {
public:
    Log() = default;
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // Opens (appending, created with mode 0666 less the umask) the log file. A symbolic link in its
    // place is refused: the folder is one that every local user can write.
    std::expected<void, std::string> Open(const std::string& path);
    void Close();

    // Writes one line; `message` carries its own line end.
    void Line(std::string_view message);

private:
    std::mutex mutex_;  // guards fd_ and the order of lines
    int fd_ = -1;
};

}  // namespace zorvik
