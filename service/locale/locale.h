// Texts shown to the user ("defaultMessage"), named by message id and translated when a reply
// is built. The language follows LANG; a text is looked up in that language's message file, then
// in "en.yaml", then in the built-in English catalogue.
//
// Translated texts are data: a text with "%s" is filled by the caller, never used as a format.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace locale {

// The folder of the installed message files.
inline constexpr const char* kLocalesDir = "/usr/local/koravel/locales";

struct Message {
    std::string_view id;
    std::string_view text;  // built-in English text
};

// The built-in catalogue: every message id of the service with its English text.
std::span<const Message> Catalogue();

// Loads the message files and chooses the language from LANG; a later call replaces the earlier
// result. With an empty list, "en.yaml" and "ja.yaml" of kLocalesDir are loaded and failures are
// ignored silently; with a list, each file that cannot be loaded is reported on standard output
// and the others still load. A file's language is its name before ".yaml".
void Initialize(const std::vector<std::string>& files = {});
// As the empty-list Initialize, for the message files of another folder.
void InitializeFrom(const std::string& folder);

// The text for `id`: the chosen language's file, then "en.yaml", then the built-in text, then
// "no default message for <id>". The empty text before Initialize. Safe from any thread.
std::string Translate(std::string_view id);

namespace detail {

// The base language ("ja", "en") of a LANG value such as "ja_JP.UTF-8": the part before the first
// "." read as a language tag ("_" taken as "-"), legacy codes replaced; "en" when it is empty,
// "C", "POSIX" or no valid tag.
std::string languageFromLang(std::string_view lang);
// languageFromLang of the LANG variable.
std::string getLocalLanguage();

}  // namespace detail
}  // namespace locale
