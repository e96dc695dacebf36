// The command group `cert`: add, del and list of the service's client certificates.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "cli/cmd/command.h"

namespace cmd {

inline constexpr std::string_view kCertPasswordPrompt = "Input the certficate password: ";

std::unique_ptr<Command> NewCertCommand();

// The expiration cell of `cert list`: MM/DD/YYYY in the local time zone, " (Expired)" added once
// `now` is past it.
std::string ExpirationCell(std::int64_t expirationTime, std::time_t now);

}  // namespace cmd
