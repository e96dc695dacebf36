// What the state handlers share: prompts, the content's message and cancelling the login.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/internal/kvstate/dispatcher.h"
#include "common/kv/error.h"

namespace kvstate::detail {

inline constexpr std::string_view kLogonCanceled = "Logon canceled\n";
inline constexpr std::string_view kDisconnected = "Disconnected\n";
// {} is the program's name.
inline constexpr std::string_view kAnotherUsersConnection =
    "Another user's connection is in progress: only that user, or root with '{} disconnect', can end "
    "it.\n";
inline constexpr std::string_view kFinishedLoginEnded = "The login was ended; no tunnel had been started.\n";
// {} is the State the service is in after the end was asked for.
inline constexpr std::string_view kLoginNotEnded = "Failed to end the login: the service is still in it ({}).\n";

// Prints "Error: text\n", the text's control characters escaped.
void PrintError(std::string_view text);
// The step that cancels the login.
inline Step Cancel() {
    return Step::Send(NewAction(constants::Message::ResetStateRequest));
}

// The content's message, formatted and escaped for the terminal; empty when there is none or it
// cannot be decoded.
std::string ContentMessage(std::string_view content);
// Prints the content's message as one line when there is one.
void ShowMessageLine(std::string_view content);

// Prompts and reads a word or a secret; std::nullopt when standard input has ended (or cannot be
// read), after "Error: EOF" (or the read's error) is printed. The handler then ends the dialogue
// with EndOfInput.
std::optional<std::string> AskWord(std::string_view prompt);
std::optional<std::string> AskSecret(std::string_view prompt);
// No input, no login: the login the service is in is cancelled as the interrupt cancels it, and the
// dialogue ends. An empty answer is never sent in place of one that was not given.
Step EndOfInput();

// True when `word` is one letter equal to `c` in either case.
bool IsLetter(std::string_view word, char c);
// A decimal number, or std::nullopt.
std::optional<long long> ParseNumber(std::string_view word);

// The content parsed as JSON (an empty content gives null).
models::Json ParseContent(std::string_view content);
// The member `name` of an object, or nullptr.
const models::Json* Member(const models::Json& j, const char* name);

// Decodes Base64 text, or fails with the decoder's error.
kv::Result<std::string> DecodeBase64(std::string_view text);
// Decodes a Base64 address and opens it in the browser, printing "Error: %s\n" on failure.
void OpenEncodedURL(const std::string& encoded);

// Waits the poll interval.
void PollWait();

// {"profile": <compact profile>}
std::string ProfileBody(const models::VPNProfile& p);
// A text as a JSON string literal.
std::string Quote(std::string_view s);

}  // namespace kvstate::detail
