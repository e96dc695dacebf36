// Lines that a peer can have us write at will, one for each packet of a flood, say. The listener
// writes such lines at most once a second with a count; a task that runs for a bounded time (one PPP
// negotiation) writes each line once and its count when the task is over:
//
//     logger::Repeats lines;                 // one for the negotiation
//     lines.Warnf("Ignoring {}", codeName);  // the first one is written, the others counted
//     lines.Flush();  // "Ignoring unknown (21999 more lines like it were not logged)"
//
// Lines are told apart by their whole text. At most kMaxLines different lines are kept; once that
// many are, any other line is only counted, and Flush writes that count too. Flush runs again in the
// destructor. Not thread-safe: a Repeats belongs to one task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "service/pkg/logger/logger.h"

namespace logger {

class Repeats {
  public:
    static constexpr std::size_t kMaxLines = 64;

    Repeats() = default;
    ~Repeats() { Flush(); }
    Repeats(Repeats&& other) noexcept { take(other); }
    Repeats& operator=(Repeats&& other) noexcept {
        if (this != &other) {
            Flush();
            take(other);
        }
        return *this;
    }
    Repeats(const Repeats&) = delete;
    Repeats& operator=(const Repeats&) = delete;

    template <class... Args>
    void Errorf(detail::FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
        log<Args...>(Level::Error, f, std::forward<Args>(args)...);
    }
    template <class... Args>
    void Warnf(detail::FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
        log<Args...>(Level::Warning, f, std::forward<Args>(args)...);
    }
    template <class... Args>
    void Infof(detail::FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
        log<Args...>(Level::Info, f, std::forward<Args>(args)...);
    }
    template <class... Args>
    void Debugf(detail::FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
        log<Args...>(Level::Debug, f, std::forward<Args>(args)...);
    }
    // As logger::DebugLines, the whole text being the line that repeats.
    void DebugLines(detail::TextAt t);

    // Writes the count of each line that came again, and of the lines not kept, then starts afresh.
    void Flush();

  private:
    struct Seen {
        std::string text;
        Level level;
        std::source_location where;
        std::uint64_t repeats = 0;
    };
    template <class... Args>
    void log(Level level, const detail::FormatAt<Args...>& f, Args&&... args) {
        if (!detail::Enabled(level)) return;
        auto [message, total] = detail::FormatBounded<Args...>(f.format, std::forward<Args>(args)...);
        if (first(level, f.where, message))
            detail::Write(level, f.where, message, total, detail::Text::Formatted);
    }
    void take(Repeats& other) noexcept {
        seen_ = std::exchange(other.seen_, {});
        others_ = std::exchange(other.others_, 0);
        othersLevel_ = other.othersLevel_;
        othersWhere_ = other.othersWhere_;
    }
    // True when `text` is to be written now; counts it otherwise.
    bool first(Level level, const std::source_location& where, const std::string& text);

    std::vector<Seen> seen_;
    // The lines not kept, once kMaxLines are: their count, the most severe level and the first's place.
    std::uint64_t others_ = 0;
    Level othersLevel_ = Level::Debug;
    std::source_location othersWhere_;
};

}  // namespace logger
