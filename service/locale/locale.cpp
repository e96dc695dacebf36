/*
 * Loads YAML message files into a table keyed by base language, picks a language from LANG, and
 * answers lookups by falling from that language to English to the built-in catalogue. The
 * initializers fill a fresh Localizer privately and hand it to store, which swaps it in under a
 * mutex. Translate copies the shared pointer under the same mutex and searches without the lock,
 * so a reader keeps its table alive while another replaces it. File names and LANG values pass
 * through one parser, baseLanguage, so both sides arrive at the same key.
 */
#include "service/locale/locale.h"

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/kv/error.h"
#include "common/kv/files.h"

namespace locale {
namespace {

constexpr std::string_view kEnglish = "en";
constexpr std::string_view kYamlExt = ".yaml";
constexpr const char* kDefaultFiles[] = {"en.yaml", "ja.yaml"};

// Texts of the loaded message files, by base language and message id.
using Texts = std::map<std::string, std::string, std::less<>>;
// The std::less<> comparators let Translate search with a string_view without building a string.
struct Localizer {
    std::map<std::string, Texts, std::less<>> byLanguage;
    std::string language;  // chosen from LANG
};

struct Current {
    std::mutex mu;  // guards `localizer`; the localizer itself is never changed once stored
    std::shared_ptr<const Localizer> localizer;
};

Current& current() {
    // A function-local static is built once, on first use, even when several threads arrive
    // together.
    static Current c;
    return c;
}

bool allOf(std::string_view s, int (*pred)(int)) {
    // Bytes are taken as unsigned char because the ctype predicates are undefined for negative
    // values other than EOF. An empty text passes, so baseLanguage checks for empty parts itself.
    for (unsigned char c : s) {
        if (!pred(c)) return false;
    }
    return true;
}
bool isAlpha(std::string_view s) {
    return allOf(s, std::isalpha);
}
bool isDigit(std::string_view s) {
    return allOf(s, std::isdigit);
}
bool isAlnum(std::string_view s) {
    return allOf(s, std::isalnum);
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The base language of a language tag ("-" separated), or nothing when the text is no tag.
std::optional<std::string> baseLanguage(std::string_view tag) {
    std::vector<std::string_view> parts;
    // Empty pieces are kept: "ja--JP" splits into "ja", "" and "JP", and the empty one refuses the
    // tag below.
    for (size_t start = 0;;) {
        size_t end = tag.find('-', start);
        parts.push_back(
            tag.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    for (auto p : parts) {
        if (p.empty() || p.size() > 8 || !isAlnum(p)) return std::nullopt;
    }
    const std::string_view language = parts[0];
    // Two, three or five to eight letters can name a language; four letters first, as in "abcd",
    // are refused.
    if (!isAlpha(language) || language.size() < 2 || language.size() == 4) return std::nullopt;

    // Index of the first part not yet accepted. Each step below moves it only past parts of its
    // own shape, so a part that is out of order stays unconsumed and refuses the tag at the end.
    size_t i = 1;
    const size_t n = parts.size();
    if (language.size() <= 3) {
        // At most three three-letter parts may follow a short language: in "zh-yue-HK" this passes
        // "yue" and leaves "HK" for the region step.
        for (int ext = 0; ext < 3 && i < n && parts[i].size() == 3 && isAlpha(parts[i]); ++ext) ++i;
    }
    if (i < n && parts[i].size() == 4 && isAlpha(parts[i])) ++i;  // script
    if (i < n && ((parts[i].size() == 2 && isAlpha(parts[i])) || (parts[i].size() == 3 && isDigit(parts[i]))))
        ++i;  // region
    while (i < n && (parts[i].size() >= 5 ||
                     (parts[i].size() == 4 && std::isdigit(static_cast<unsigned char>(parts[i][0])))))
        ++i;  // variants
    while (i < n && parts[i].size() == 1) {
        const bool privateUse = parts[i] == "x" || parts[i] == "X";
        // A one-character part normally starts the next extension, but after "x" it is ordinary
        // content. In "ja-JP-u-ca-japanese" the "u" takes "ca" and "japanese", which ends the tag.
        const size_t minSize = privateUse ? 1 : 2;
        size_t j = i + 1;
        while (j < n && parts[j].size() >= minSize) ++j;
        if (j == i + 1) return std::nullopt;  // a singleton needs at least one subtag
        i = j;
        if (privateUse) break;
    }
    if (i != n) return std::nullopt;

    std::string base = lower(language);
    // Deprecated codes and their current forms.
    static const std::map<std::string_view, std::string_view> kLegacy = {
        {"iw", "he"}, {"in", "id"}, {"ji", "yi"}, {"jw", "jv"}, {"mo", "ro"},
    };
    // Applied to file names as well as LANG, so LANG "iw_IL" finds the texts of "he.yaml".
    if (auto it = kLegacy.find(base); it != kLegacy.end()) base = it->second;
    return base;
}

std::string defaultText(std::string_view id) {
    for (const auto& m : Catalogue()) {
        if (m.id == id) return std::string(m.text);
    }
    return fmt::format("no default message for {}", id);
}

// Entries gather in a local map and are merged only after the whole file has parsed, so a failing
// file adds nothing. Files with the same base language, such as "en.yaml" and "en-US.yaml", share
// one table, where the later file wins for a repeated id.
kv::Result<void> loadMessageFile(Localizer& into, const std::string& path) {
    std::string_view name = kv::BaseName(path);
    if (name.ends_with(kYamlExt)) {
        name.remove_suffix(kYamlExt.size());
    } else if (auto dot = name.rfind('.'); dot != std::string_view::npos) {
        name = name.substr(0, dot);
    }
    std::string tag(name);
    for (char& c : tag) c = c == '_' ? '-' : c;
    auto language = baseLanguage(tag);
    if (!language) return kv::Fail(fmt::format("{}: the file name names no language", path));

    auto data = kv::ReadFile(path);
    if (!data) return std::unexpected(data.error());
    Texts texts;
    try {
        YAML::Node root = YAML::Load(*data);
        // An empty document loads as null and counts as a file without messages.
        if (!root.IsNull() && !root.IsMap())
            return kv::Fail(fmt::format("{}: not a mapping of message ids", path));
        for (const auto& entry : root) {
            // Only plain texts are used: the service passes no counts or template data.
            if (entry.first.IsScalar() && entry.second.IsScalar())
                texts[entry.first.as<std::string>()] = entry.second.as<std::string>();
        }
    } catch (const YAML::Exception& e) {
        return kv::Fail(fmt::format("{}: {}", path, e.what()));
    }
    auto& target = into.byLanguage[*language];
    for (auto& [id, text] : texts) target[id] = std::move(text);
    return {};
}

void store(std::shared_ptr<Localizer> localizer) {
    // The language must be set while the localizer is still private: after the swap, readers use
    // it without a lock.
    localizer->language = detail::getLocalLanguage();
    auto& c = current();
    std::lock_guard lock(c.mu);
    c.localizer = std::move(localizer);
}

}  // namespace

void Initialize(const std::vector<std::string>& files) {
    if (files.empty()) {
        InitializeFrom(kLocalesDir);
        return;
    }
    auto localizer = std::make_shared<Localizer>();
    for (const auto& file : files) {
        if (auto r = loadMessageFile(*localizer, file); !r) {
            fmt::print(stdout, "Error in loadMessageFile: {}\n", r.error().message);
            // Standard output is fully buffered when it is not a terminal, so the flush makes the
            // report appear at once.
            std::fflush(stdout);
        }
    }
    store(std::move(localizer));
}

void InitializeFrom(const std::string& folder) {
    auto localizer = std::make_shared<Localizer>();
    for (const char* name : kDefaultFiles) (void)loadMessageFile(*localizer, folder + "/" + name);
    store(std::move(localizer));
}

std::string Translate(std::string_view id) {
    std::shared_ptr<const Localizer> localizer;
    {
        auto& c = current();
        std::lock_guard lock(c.mu);
        localizer = c.localizer;
    }
    if (!localizer) return {};
    for (std::string_view language : {std::string_view(localizer->language), kEnglish}) {
        auto texts = localizer->byLanguage.find(language);
        if (texts == localizer->byLanguage.end()) continue;
        auto text = texts->second.find(id);
        // An empty text counts as missing, so a blank entry in the Japanese file falls through to
        // English.
        if (text != texts->second.end() && !text->second.empty()) return text->second;
    }
    return defaultText(id);
}

namespace detail {

std::string languageFromLang(std::string_view lang) {
    // Without a dot, find gives npos and substr keeps the whole text; "C.UTF-8" becomes "C".
    lang = lang.substr(0, lang.find('.'));
    std::string tag(lang);
    for (char& c : tag) c = c == '_' ? '-' : c;
    // "POSIX" has the shape of a five-letter language subtag, but names the plain C locale.
    if (tag.empty() || tag == "C" || lower(tag) == "posix") return std::string(kEnglish);
    return baseLanguage(tag).value_or(std::string(kEnglish));
}

std::string getLocalLanguage() {
    const char* lang = std::getenv("LANG");
    return languageFromLang(lang == nullptr ? "" : lang);
}

}  // namespace detail
}  // namespace locale
