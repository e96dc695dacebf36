/*
 * Writes request records to a log file as single JSON lines and builds those records from parsed
 * requests. RequestRecord only assembles the object; Write serialises it and holds the mutex while
 * the bytes go out, so lines from several threads do not mix.
 */
#include "tests/appliance/recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace appliance {

kv::Result<std::unique_ptr<Recorder>> Recorder::Open(const std::string& path) {
    // O_APPEND puts each write at the current end of the file, and O_NOFOLLOW makes the open fail
    // if the path itself is a symbolic link.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return kv::FailErrno("cannot open " + path, errno);
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<Recorder>(new Recorder(UniqueFd(fd)));
}

void Recorder::Write(const nlohmann::ordered_json& record) {
    // Without the replace handler, dump would throw on text that is not UTF-8.
    std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::lock_guard lock(mu_);
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t n = ::write(fd_.Get(), rest.data(), rest.size());
        // An interrupted write is tried again; any other failure drops the rest of the line
        // without a report.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        rest.remove_prefix(static_cast<size_t>(n));
    }
}

nlohmann::ordered_json RequestRecord(const HttpRequest& req, double unixTime) {
    nlohmann::ordered_json headers = nlohmann::ordered_json::object();
    for (const auto& [name, value] : req.headers) {
        // Repeated headers are joined as HTTP allows; cookies with "; " as the Cookie header does.
        if (headers.contains(name)) {
            // The test is for lower-case "cookie", so it depends on header names arriving in lower
            // case.
            std::string joined = headers[name].get<std::string>() + (name == "cookie" ? "; " : ", ") + value;
            headers[name] = joined;
        } else {
            headers[name] = value;
        }
    }
    nlohmann::ordered_json cookies = nlohmann::ordered_json::object();
    if (headers.contains("cookie")) {
        // When a cookie name occurs twice, the later value replaces the earlier one.
        for (const auto& [name, value] : ParseCookies(headers["cookie"].get<std::string>()))
            cookies[name] = value;
    }
    nlohmann::ordered_json record;
    record["method"] = req.method;
    record["path"] = req.path;
    record["query"] = req.query;
    record["headers"] = std::move(headers);
    record["cookies"] = std::move(cookies);
    record["body"] = req.body;
    record["time"] = unixTime;
    return record;
}

}  // namespace appliance
