// The records of the one-time-password step and the text of an authenticator-app binding.
#pragma once

#include <cstdint>
#include <string>

namespace kvstate {

struct otpMethods {
    int App = 0, BackupCode = 0, Email = 0, Sms = 0;
    int Count() const;
};

struct totpBindInfo {
    std::string Label, Key;
    std::int64_t DigitsLength = 0;
    std::string Algorithm;
    std::int64_t Period = 0;
};

// The otpauth address of a binding; `issuer` gets the label's text before its last ":".
std::string ProvisioningURI(const totpBindInfo& b, std::string* issuer = nullptr);
// The printout: header, QR code, the Algorithm, Period, Key (and Issuer) lines, footer.
std::string BindInfoText(const totpBindInfo& b);

}  // namespace kvstate
