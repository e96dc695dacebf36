/*
 * Tests language selection, the lookup order, failure reports and concurrent replacement against
 * message files written to a temporary folder, then checks the shipped files against the
 * catalogue. The loaded texts and LANG are process-wide, so tests set LANG before initializing,
 * because the language is chosen only at that moment. The marker texts of the temporary files
 * differ from the built-in ones, which lets an assertion tell which source answered. The state
 * before any initialization is examined in a child process.
 */
#include "service/locale/locale.h"

#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// The shipped message files sit beside this test.
#ifndef KV_LOCALE_SOURCE_DIR
#define KV_LOCALE_SOURCE_DIR "."
#endif

struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp replaces the X characters in place, so the template has to be a writable string.
        std::string tmpl = (fs::temp_directory_path() / "locale-test-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload reports a failed removal without throwing, which matters in a
        // destructor.
        fs::remove_all(path, ec);
    }
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a test loads it.
    void write(const std::string& name, const std::string& text) const { std::ofstream(path / name) << text; }
};

// No value removes the variable, which is a different case from setting it to an empty text.
void setLang(const std::optional<std::string>& lang) {
    if (lang) {
        ::setenv("LANG", lang->c_str(), 1);
    } else {
        ::unsetenv("LANG");
    }
}

// "ipcNotSupport" is in both files with different texts, while "authFailed" is only in the English
// one, so a Japanese lookup of it has to fall back.
constexpr const char* kEnFile = "Not Support (en file)";
constexpr const char* kJaFile = "サポート外 (ja file)";
constexpr const char* kEnOnly = "Authentication failed (en file)";

class LocaleFiles : public ::testing::Test {
  protected:
    TempDir dir;
    void SetUp() override {
        dir.write("en.yaml", fmt::format("ipcNotSupport: \"{}\"\nauthFailed: \"{}\"\n", kEnFile, kEnOnly));
        dir.write("ja.yaml", fmt::format("ipcNotSupport: \"{}\"\n", kJaFile));
    }
    void TearDown() override { ::unsetenv("LANG"); }
};

TEST(LocaleBeforeInitialize, TranslateGivesTheEmptyText) {
    // The loaded localizer cannot be unset within a process. The threadsafe style runs the binary
    // again for the child, so that earlier tests in this process cannot have initialized it; the
    // exit code carries the result back.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(locale::Translate("ipcNotSupport").empty() ? 0 : 1), ::testing::ExitedWithCode(0),
                "");
}

TEST(LocaleLanguage, LangValuesGiveTheirBaseLanguage) {
    // The cases cover letter case, script, region, variant, extension and private-use parts, then
    // legacy codes, then values that end in English. For example, "de_DE@euro" has no dot to cut
    // at, so its second part is "DE@euro", which is not alphanumeric and refuses the tag.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"ja_JP.UTF-8", "ja"},
        {"ja", "ja"},
        {"EN_us", "en"},
        {"fr_FR.UTF-8", "fr"},
        {"zh_Hant_TW.UTF-8", "zh"},
        {"sr-Latn-RS", "sr"},
        {"ca_ES-valencia", "ca"},
        {"de-CH-1901", "de"},
        {"ja-JP-u-ca-japanese", "ja"},
        {"en-US-x-private", "en"},
        {"yue-HK", "yue"},
        {"iw_IL.UTF-8", "he"},
        {"in_ID", "id"},
        {"ji", "yi"},
        {"", "en"},
        {"C", "en"},
        {"C.UTF-8", "en"},
        {"POSIX", "en"},
        {"de_DE@euro", "en"},
        {"ja--JP", "en"},
        {"ja-a", "en"},
        {"ja-JP-toolongsub", "en"},
        {"abcd", "en"},
        {"j", "en"},
        {"1a", "en"},
    };
    for (const auto& [lang, want] : cases) EXPECT_EQ(locale::detail::languageFromLang(lang), want) << lang;
}

TEST_F(LocaleFiles, LookupGoesFromTheUsersLanguageToEnglishFileToBuiltInText) {
    struct Case {
        std::optional<std::string> lang;
        bool filesPresent;
        std::string_view id;
        std::string want;
    };
    // An id known to no source gives a readable text and not an empty one.
    const std::string unknown = "no default message for noSuchId";
    const Case cases[] = {
        {"ja_JP.UTF-8", true, "ipcNotSupport", kJaFile},
        {"ja_JP.UTF-8", true, "authFailed", kEnOnly},
        {"ja_JP.UTF-8", true, "certHasExpired", "Certificate has expired."},
        {"ja_JP.UTF-8", true, "noSuchId", unknown},
        {std::nullopt, true, "ipcNotSupport", kEnFile},
        {"", true, "ipcNotSupport", kEnFile},
        {"C", true, "ipcNotSupport", kEnFile},
        {"C.UTF-8", true, "ipcNotSupport", kEnFile},
        {"POSIX", true, "ipcNotSupport", kEnFile},
        {"fr_FR.UTF-8", true, "ipcNotSupport", kEnFile},
        {"fr_FR.UTF-8", true, "certHasExpired", "Certificate has expired."},
        {"ja_JP.UTF-8", false, "ipcNotSupport", "Not Support"},
        {std::nullopt, false, "ipcNotSupport", "Not Support"},
        {"ja_JP.UTF-8", false, "noSuchId", unknown},
        {"C", false, "certDuplicate",
         "Failed to add certificate, the certificate '%s' has been installed already."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("LANG={} files={} id={}", c.lang.value_or("(unset)"), c.filesPresent, c.id));
        // This has to precede InitializeFrom, which reads LANG; Translate uses the language stored
        // then.
        setLang(c.lang);
        ::testing::internal::CaptureStdout();
        // With the missing folder both default files fail to load, yet the captured output must
        // stay empty and the built-in texts must answer.
        locale::InitializeFrom(c.filesPresent ? dir.path.string() : (dir.path / "missing").string());
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(locale::Translate(c.id), c.want);
    }
}

TEST_F(LocaleFiles, ListedFilesThatFailAreReportedOnStandardOutputAndTheOthersLoad) {
    // The stems "missing" and "broken" have the shape of five-to-eight-letter languages, so these
    // files get past the name check and fail on reading and on parsing. "de.yaml" parses, but its
    // root is a list.
    dir.write("broken.yaml", "ipcNotSupport: [unclosed\n");
    dir.write("de.yaml", "- a list\n- not a mapping\n");
    const std::string missing = (dir.path / "missing.yaml").string();
    const std::string broken = (dir.path / "broken.yaml").string();
    const std::string notMapping = (dir.path / "de.yaml").string();
    setLang("ja_JP.UTF-8");
    ::testing::internal::CaptureStdout();
    // The good files stand between and after the failing ones, so a load that stopped at the first
    // error would lose texts.
    locale::Initialize(
        {missing, (dir.path / "en.yaml").string(), broken, notMapping, (dir.path / "ja.yaml").string()});
    const std::string out = ::testing::internal::GetCapturedStdout();

    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(out.substr(start, end - start));
    ASSERT_EQ(lines.size(), 3u) << out;
    const std::string* paths[] = {&missing, &broken, &notMapping};
    // Reports come in the order of the list, so each line is matched with the path at the same
    // index.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(lines[i].starts_with("Error in loadMessageFile: ")) << lines[i];
        EXPECT_NE(lines[i].find(*paths[i]), std::string::npos) << lines[i];
    }
    EXPECT_EQ(locale::Translate("ipcNotSupport"), kJaFile);
    EXPECT_EQ(locale::Translate("authFailed"), kEnOnly);
}

// Readers may see the old or the new table, but never a missing or mixed text. Both languages hold
// "ipcNotSupport", so the two file texts are the only valid answers.
TEST_F(LocaleFiles, TranslateRunsBesideAReplacingInitialize) {
    setLang("ja_JP.UTF-8");
    locale::InitializeFrom(dir.path.string());
    {
        // The jthreads join when this block ends, so no reader outlives the replacements or runs
        // into TearDown.
        std::vector<std::jthread> readers;
        for (int t = 0; t < 4; ++t) {
            readers.emplace_back([] {
                for (int i = 0; i < 2000; ++i) {
                    const std::string text = locale::Translate("ipcNotSupport");
                    ASSERT_TRUE(text == kJaFile || text == kEnFile) << text;
                }
            });
        }
        for (int i = 0; i < 50; ++i) {
            // LANG is changed and read on this thread only; the readers use the language stored in
            // their localizer.
            setLang(i % 2 ? "ja_JP.UTF-8" : "C");
            locale::InitializeFrom(dir.path.string());
        }
    }
}

// Reads the file independently of the service's loader and is stricter: an entry that is not plain
// text throws here, while the loader skips it.
std::map<std::string, std::string> loadYaml(const fs::path& p) {
    std::map<std::string, std::string> out;
    for (const auto& e : YAML::LoadFile(p.string()))
        out[e.first.as<std::string>()] = e.second.as<std::string>();
    return out;
}

size_t placeholders(std::string_view s) {
    size_t n = 0;
    // Stepping by two moves past the match just found, so "%s%s" counts as two.
    for (size_t at = 0; (at = s.find("%s", at)) != std::string_view::npos; at += 2) ++n;
    return n;
}

TEST(LocaleShippedFiles, EnglishRepeatsTheCatalogueAndJapaneseTranslatesEveryId) {
    const fs::path folder = KV_LOCALE_SOURCE_DIR;
    std::map<std::string, std::string> catalogue;
    for (const auto& m : locale::Catalogue()) {
        EXPECT_TRUE(catalogue.emplace(std::string(m.id), std::string(m.text)).second) << "duplicate " << m.id;
    }
    // Comparing whole maps catches a missing id, an extra id and a differing text at once.
    EXPECT_EQ(loadYaml(folder / "en.yaml"), catalogue);

    const auto ja = loadYaml(folder / "ja.yaml");
    std::set<std::string> jaIds;
    for (const auto& [id, text] : ja) jaIds.insert(id);
    std::set<std::string> ids;
    for (const auto& [id, text] : catalogue) ids.insert(id);
    EXPECT_EQ(jaIds, ids);
    for (const auto& [id, text] : ja) {
        EXPECT_FALSE(text.empty()) << id;
        // operator[] adds an empty text for an id the catalogue lacks; the comparison of id sets
        // above already reports such an id.
        EXPECT_NE(text, catalogue[id]) << id << " is not translated";
        // Callers fill the "%s" places, so a translation with more or fewer of them would not
        // match the values supplied.
        EXPECT_EQ(placeholders(text), placeholders(catalogue[id])) << id;
    }

    // Loaded through the service's own reader, both files give their texts for every id.
    for (const auto* lang : {"C", "ja_JP.UTF-8"}) {
        setLang(lang);
        locale::InitializeFrom(folder.string());
        const auto& want = std::string_view(lang) == "C" ? catalogue : ja;
        for (const auto& [id, text] : want) EXPECT_EQ(locale::Translate(id), text) << lang << " " << id;
    }
    ::unsetenv("LANG");
}

}  // namespace
