/*
 * Lets each of up to kMaxLines distinct lines through once and counts the rest; Flush reports the
 * counts and forgets the lines, so they can be logged again.
 */
#include "service/pkg/logger/repeats.h"

#include <algorithm>

namespace logger {

bool Repeats::first(Level level, const std::source_location& where, const std::string& text) {
    for (auto& s : seen_) {
        // The place is not compared: equal text from two places counts as one line, reported at
        // the first.
        if (s.level == level && s.text == text) {
            ++s.repeats;
            return false;
        }
    }
    if (seen_.size() < kMaxLines) {
        seen_.push_back(Seen{text, level, where});
        return true;
    }
    // Once the table is full, new lines share one count: the same line arriving three times adds
    // 3.
    if (others_++ == 0) {
        othersLevel_ = level;
        othersWhere_ = where;
    }
    othersLevel_ = std::min(othersLevel_, level);
    return false;
}

void Repeats::DebugLines(detail::TextAt t) {
    if (!detail::Enabled(Level::Debug)) return;
    if (first(Level::Debug, t.where, std::string(t.text))) detail::WriteLines(Level::Debug, t.where, t.text);
}

void Repeats::Flush() {
    for (const auto& s : seen_) {
        if (s.repeats == 0) continue;
        // The line's first line stands for it, without the line feed that ends it.
        std::string_view line = s.text;
        // With no line feed, find gives npos and the whole text stays.
        line = line.substr(0, line.find('\n'));
        detail::Write(s.level, s.where,
                      fmt::format("{} ({} more lines like it were not logged)\n", line, s.repeats));
    }
    if (others_ != 0)
        detail::Write(othersLevel_, othersWhere_, fmt::format("{} more lines were not logged\n", others_));
    seen_.clear();
    others_ = 0;
}

}  // namespace logger
