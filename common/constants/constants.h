// The numbers of the local protocol: message codes, login/tunnel states and reply statuses.
// They are wire values shared by the service and every client; JSON carries them as plain numbers.
// Each value has a name (TSName) and a display text (String), which is how it prints with {fmt}.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace constants {

// The service's port on 127.0.0.1, where KRService listens and every client dials.
inline constexpr std::uint16_t kServicePort = 51330;

// Requests have the even codes 0 to 70, each reply the request's code plus one.
enum class Message : std::uint8_t {
    // Codes have to fit the underlying std::uint8_t, 0 to 255. 73 to 253 are unassigned, so a new
    // pair that keeps the even/odd rule can start at 74.
    LoadProfileRequest = 0,
    LoadProfileResponse = 1,
    AddProfileRequest = 2,
    AddProfileResponse = 3,
    DeleteProfileRequest = 4,
    DeleteProfileResponse = 5,
    EditProfileRequest = 6,
    EditProfileResponse = 7,
    StartConnectionRequest = 8,
    StartConnectionResponse = 9,
    DoAuthenticationRequest = 10,
    DoAuthenticationResponse = 11,
    ConnectNoticeRequest = 12,
    ConnectNoticeResponse = 13,
    CertificateAuthRequest = 14,
    CertificateAuthResponse = 15,
    ResetStateRequest = 16,
    ResetStateResponse = 17,
    LoadCertificatesRequest = 18,
    LoadCertificatesResponse = 19,
    AddCertificateRequest = 20,
    AddCertificateResponse = 21,
    DeleteCertificateRequest = 22,
    DeleteCertificateResponse = 23,
    TotpBindRequest = 24,
    TotpBindResponse = 25,
    SelectOtpMethodRequest = 26,
    SelectOtpMethodResponse = 27,
    QueryOtpMethodsRequest = 28,
    QueryOtpMethodsResponse = 29,
    OtpAuthRequest = 30,
    OtpAuthResponse = 31,
    QueryLoginStateRequest = 32,
    QueryLoginStateResponse = 33,
    EpcCheckRequest = 34,
    EpcCheckResponse = 35,
    PdaRegisterRequest = 36,
    PdaRegisterResponse = 37,
    PdaCheckRequest = 38,
    PdaCheckResponse = 39,
    QuerySessionStatusRequest = 40,
    QuerySessionStatusResponse = 41,
    ChangePasswordRequest = 42,
    ChangePasswordResponse = 43,
    StartTunnelRequest = 44,
    StartTunnelResponse = 45,
    QueryStateRequest = 46,
    QueryStateResponse = 47,
    StopTunnelRequest = 48,
    StopTunnelResponse = 49,
    LoadAboutInfoRequest = 50,
    LoadAboutInfoResponse = 51,
    ClearLogsRequest = 52,
    ClearLogsResponse = 53,
    InitRequest = 54,
    InitResponse = 55,
    TfaAuthRequest = 56,
    TfaAuthResponse = 57,
    SmartCardAuthRequest = 58,
    SmartCardAuthResponse = 59,
    GetSettingRequest = 60,
    GetSettingResponse = 61,
    SetSettingRequest = 62,
    SetSettingResponse = 63,
    SelectProfileRequest = 64,
    SelectProfileResponse = 65,
    ProxyAuthRequest = 66,
    ProxyAuthResponse = 67,
    ClearTempVarsRequest = 68,
    ClearTempVarsResponse = 69,
    GetPostScriptRequest = 70,
    GetPostScriptResponse = 71,
    // The pairing rule ends above: 72 is even but 73 has no name, so code that finds a reply as
    // request plus one must leave out this value and the two below.
    PushCommandToUI = 72,
    QueryReport = 254,
    // 255 is the largest value the type holds. A wider number needs its range check before the
    // cast: 256 cast to Message becomes 0 and passes for LoadProfileRequest.
    PushCommand = 255,
};

// Values come in runs with gaps between them: 0, 255 to 281, 510 and 511, 1280 to 1286, and 9999.
// A range test therefore lets in numbers without an enumerator, such as 300 for "256 to 511";
// compare with named values or ask IsKnown first.
enum class State : std::uint64_t {
    IDLE = 0,
    // Message::PushCommand is 255 as well, so a bare number can be read only once its enum is
    // known.
    CONNECT_NOTICE = 255,
    LOGGING = 256,
    NEED_CHANGE_PASS = 257,
    NEED_CERT = 258,
    NEED_CHALLENGE = 259,
    NEED_NEW_PIN = 260,
    NEED_SYS_PIN = 261,
    NEED_NEXT_PIN = 262,
    NEED_LOGOUT_EXISTING_SESSION = 263,
    NEED_OTP = 264,
    NEED_TOTP = 265,
    NEED_TOTP_BIND = 266,
    NEED_BACKUPCODE = 267,
    NEED_SMS = 268,
    NEED_EPC = 269,
    NEED_PDA = 270,
    NEED_PDA_REG = 271,
    NEED_SAML = 272,
    NEED_SEND_SLO = 273,
    NO_TOTP_BIND = 274,
    OTP_FAILED = 275,
    PASSWD_CHANGED = 276,
    DUO = 277,
    NEED_AUTH = 278,
    NEED_CERT_PIN = 279,
    NEED_SAML_INFO = 280,
    NEED_LOGOUT = 281,
    LOGGING_FAILED = 510,
    LOGON_SUCCESS = 511,
    CONNECTING = 1280,
    CONNECTING_FAILED = 1281,
    CONNECTED = 1282,
    RECONNECTING = 1283,
    DISCONNECTING = 1284,
    DISCONNECTED = 1285,
    CANCELING = 1286,
    UI_REQUEST_PENDING = 9999,
};

// Runs here are 0 to 15, 512 to 519, 544 to 555, 560 to 563, 576 to 585, 640 and 641, 768 to 800
// without 769, and 9999. Since API_OK is 0, a value-initialised Status{} equals success, and a
// variable that may be unset needs another way to say so.
enum class Status : std::uint64_t {
    API_OK = 0,
    API_ERR = 1,
    API_ONLY_HANDLE_POST = 2,
    API_HTTP_METHOD_UNSUPPORT = 3,
    API_HTTP_CONTENT_UNSUPPORT = 4,
    API_QUERY_CONTENT_INVALID = 5,
    API_STATUS_NOT_EXIST = 6,
    API_TUNNEL_PROCESS_NOT_EXIST = 7,
    API_SETUID_FAILED = 8,
    API_UPLOAD_FILE_OVERSIZE = 9,
    API_PKCS12_READ = 10,
    API_PKCS12_PASS_INVALID = 11,
    API_PKCS12_PARSE = 12,
    API_PKCS12_NO_CERT = 13,
    API_INTERNAL_ERR = 14,
    API_SEND_HTTP_REQUEST_ERR = 15,
    API_DB_DATA_ERR = 512,
    API_DB_DELETE_ISSUE = 513,
    API_DB_INSERT_ISSUE = 514,
    API_DB_UPDATE_ISSUE = 515,
    API_DB_SELECT_ISSUE = 516,
    API_CLIENT_CERT_USED_BY_PROFILE = 517,
    API_CONN_INSERT_ISSUE = 518,
    API_CLIENT_CERT_DUPLICATE = 519,
    API_PROFILE_ERR = 544,
    API_PROFILE_NAME_DUPLICATE = 545,
    API_PROFILE_NAME_EMPTY = 546,
    API_PROFILE_SERV_EMPTY = 547,
    API_PROFILE_SERV_FORMAT_INVALID = 548,
    API_PROFILE_SERV_UNREACHABLE = 549,
    API_PROFILE_SERV_CERT_ISSUE = 550,
    API_PROFILE_SAVE_FAILED = 551,
    API_PROFILE_DELETE_FAILED = 552,
    API_PROFILE_NOT_EXIST = 553,
    API_PROFILE_UPDATE_FAILED = 554,
    API_PROFILE_DONOT_SUPPORT_WIREGUARD = 555,
    API_PROXY_ERR = 560,
    API_PROXY_SERV_UNREACHABLE = 561,
    API_PROXY_SERV_NEED_AUTH = 562,
    API_PROXY_DONOT_SUPPORT_WIREGUARD = 563,
    API_LOGON_ERR = 576,
    API_LOGON_USERNAME_EMPTY = 577,
    API_LOGON_PASSWORD_EMPTY = 578,
    API_LOGON_NO_VALID_CA = 579,
    API_LOGON_NO_VALID_CLIENT_CERT = 580,
    API_LOGON_ID_EXPIRED = 581,
    API_LOGON_EPC_FAILED = 582,
    API_LOGON_PDA_FAILED = 583,
    API_LOGON_NEED_CLIENT_CERT = 584,
    API_LOGIN_FIELD_REQUIRE = 585,
    API_CONTROL = 640,
    API_CONTROL_HANDLED_IN_FUNC = 641,
    // 769 has no name; from 770 to 800 the numbers follow without a gap. Every value is written
    // out, so adding or moving a line leaves the other numbers as they are.
    API_SERV_CERT_ISSUE = 768,
    API_X509_UNABLE_TO_GET_ISSUER_CERT = 770,
    API_X509_UNABLE_TO_GET_CRL = 771,
    API_X509_UNABLE_TO_DECRYPT_CERT_SIGNATURE = 772,
    API_X509_UNABLE_TO_DECRYPT_CRL_SIGNATURE = 773,
    API_X509_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY = 774,
    API_X509_CERT_SIGNATURE_FAILURE = 775,
    API_X509_CRL_SIGNATURE_FAILURE = 776,
    API_X509_CERT_NOT_YET_VALID = 777,
    API_X509_CERT_HAS_EXPIRED = 778,
    API_X509_CRL_NOT_YET_VALID = 779,
    API_X509_CRL_HAS_EXPIRED = 780,
    API_X509_ERROR_IN_CERT_NOT_BEFORE_FIELD = 781,
    API_X509_ERROR_IN_CERT_NOT_AFTER_FIELD = 782,
    API_X509_ERROR_IN_CRL_LAST_UPDATE_FIELD = 783,
    API_X509_ERROR_IN_CRL_NEXT_UPDATE_FIELD = 784,
    API_X509_OUT_OF_MEM = 785,
    API_X509_DEPTH_ZERO_SELF_SIGNED_CERT = 786,
    API_X509_SELF_SIGNED_CERT_IN_CHAIN = 787,
    API_X509_UNABLE_TO_GET_ISSUER_CERT_LOCALLY = 788,
    API_X509_UNABLE_TO_VERIFY_LEAF_SIGNATURE = 789,
    API_X509_CERT_CHAIN_TOO_LONG = 790,
    API_X509_CERT_REVOKED = 791,
    API_X509_INVALID_CA = 792,
    API_X509_PATH_LENGTH_EXCEEDED = 793,
    API_X509_INVALID_PURPOSE = 794,
    API_X509_CERT_UNTRUSTED = 795,
    API_X509_CERT_REJECTED = 796,
    API_X509_SUBJECT_ISSUER_MISMATCH = 797,
    API_X509_AKID_SKID_MISMATCH = 798,
    API_X509_AKID_ISSUER_SERIAL_MISMATCH = 799,
    API_X509_KEYUSAGE_NO_CERTSIGN = 800,
    // Shares 9999 with State::UI_REQUEST_PENDING. Its display text, "TransidentalError", is
    // spelled differently from the name, so it cannot be derived as for the other statuses.
    TRANSENDITAL_ERROR = 9999,
};

// The name: "StartConnectionRequest", "NEED_TOTP_BIND", "API_OK"; for a value without one,
// "Unknown Message", "UNKNOWN_STATE_<n>" or "UNKNOWN_STATUS_<n>".
std::string TSName(Message m);
// The fallback carries the number, so 282 gives "UNKNOWN_STATE_282" and stays identifiable in a
// log; the Message overload's fallback has no number.
std::string TSName(State s);
std::string TSName(Status s);

// The display text: "Start Connection Request", "StateNeedTotpBind", "ApiOk"; for a value without
// one, "Unknown message", "Unknown state" or "Unknown status".
std::string String(Message m);
std::string String(State s);
std::string String(Status s);

// A cast to an enum with a fixed underlying type accepts any value of that type, so a received
// number can become a Message without matching an enumerator. Ask here after the cast, before a
// switch that covers only the named values.
bool IsKnown(Message m);
bool IsKnown(State s);
bool IsKnown(Status s);

}  // namespace constants

// Values print as their display texts.
template <>
struct fmt::formatter<constants::Message> : fmt::formatter<std::string> {
    // Only format() is replaced; parse() is inherited, so string options such as width and
    // alignment apply to the display text.
    auto format(constants::Message v, fmt::format_context& ctx) const {
        return fmt::formatter<std::string>::format(constants::String(v), ctx);
    }
};
// A specialisation must be declared before the first use that would instantiate the template, so
// it belongs in the header that declares the enum.
template <>
struct fmt::formatter<constants::State> : fmt::formatter<std::string> {
    // With "{:>11}", State::IDLE prints as two blanks and the nine characters of "StateIdle".
    auto format(constants::State v, fmt::format_context& ctx) const {
        return fmt::formatter<std::string>::format(constants::String(v), ctx);
    }
};
template <>
struct fmt::formatter<constants::Status> : fmt::formatter<std::string> {
    // An unnamed value prints as "Unknown status" without its number; use TSName where the number
    // matters.
    auto format(constants::Status v, fmt::format_context& ctx) const {
        return fmt::formatter<std::string>::format(constants::String(v), ctx);
    }
};
