/*
 * Pins the numbers and texts of the three enums to tables of expected rows. Each test walks its
 * table, casts the row's number to the enum and compares IsKnown, TSName, String and the {fmt}
 * output with the row. Then it tries numbers without a row and expects the fallback texts: the
 * one-byte Message in full, the two 64-bit enums near the edges of their runs. A few checks spell
 * out enumerators to tie the identifiers to their numbers. A new value needs a new row and a new
 * row count in the same change.
 */
#include "common/constants/constants.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <set>
#include <string>

namespace constants {
namespace {

// One expected row. The number is 64 bits wide so that one type serves all three enums; it is cast
// to the enum at the point of use.
struct Named {
    std::uint64_t value;
    // Compared with a std::string on the other side, so the check is by content and not by
    // pointer.
    const char* name;
    // Null in the status rows. Comparing a std::string with a null pointer is undefined, so a test
    // over that table has to build the text itself.
    const char* display;
};

// Display texts are spelled out because they do not follow from the names by one rule: 46 gains
// "Tunnel", 26 loses "Select", 12 has no blanks and 9 ends in a small "response". They are
// compared byte for byte, so changing one means changing the implementation too.
const Named kMessageTable[] = {
    {0, "LoadProfileRequest", "Load Profile Request"},
    {1, "LoadProfileResponse", "Load Profile Response"},
    {2, "AddProfileRequest", "Add Profile Request"},
    {3, "AddProfileResponse", "Add Profile Response"},
    {4, "DeleteProfileRequest", "Delete Profile Request"},
    {5, "DeleteProfileResponse", "Delete Profile Response"},
    {6, "EditProfileRequest", "Edit Profile Request"},
    {7, "EditProfileResponse", "Edit Profile Response"},
    {8, "StartConnectionRequest", "Start Connection Request"},
    {9, "StartConnectionResponse", "Start Connection response"},
    {10, "DoAuthenticationRequest", "Do Authentication Request"},
    {11, "DoAuthenticationResponse", "Do Authentication Response"},
    {12, "ConnectNoticeRequest", "ConnectNoticeRequest"},
    {13, "ConnectNoticeResponse", "ConnectNoticeResponse"},
    {14, "CertificateAuthRequest", "Certificate Auth Request"},
    {15, "CertificateAuthResponse", "Certificate Auth Response"},
    {16, "ResetStateRequest", "Reset State Request"},
    {17, "ResetStateResponse", "Reset State Response"},
    {18, "LoadCertificatesRequest", "Load Certificates Request"},
    {19, "LoadCertificatesResponse", "Load Certificates Response"},
    {20, "AddCertificateRequest", "Add Certificate Request"},
    {21, "AddCertificateResponse", "Add Certificate Response"},
    {22, "DeleteCertificateRequest", "Delete Certificate Reqeust"},
    {23, "DeleteCertificateResponse", "Delete Certificate Response"},
    {24, "TotpBindRequest", "Totp Bind Request"},
    {25, "TotpBindResponse", "Totp Bind Response"},
    {26, "SelectOtpMethodRequest", "Otp Method Request"},
    {27, "SelectOtpMethodResponse", "Otp Method Response"},
    {28, "QueryOtpMethodsRequest", "Query Otp Methods Request"},
    {29, "QueryOtpMethodsResponse", "Query Otp Methods Response"},
    {30, "OtpAuthRequest", "Otp Auth Request"},
    {31, "OtpAuthResponse", "Otp Auth Response"},
    {32, "QueryLoginStateRequest", "Query Login State Request"},
    {33, "QueryLoginStateResponse", "Query Login State Response"},
    {34, "EpcCheckRequest", "Epc Check Request"},
    {35, "EpcCheckResponse", "Epc Check Response"},
    {36, "PdaRegisterRequest", "Pda Register Request"},
    {37, "PdaRegisterResponse", "Pda Register Response"},
    {38, "PdaCheckRequest", "Pda Check Request"},
    {39, "PdaCheckResponse", "Pda Check Response"},
    {40, "QuerySessionStatusRequest", "Query Session Status Request"},
    {41, "QuerySessionStatusResponse", "Query Session Status Response"},
    {42, "ChangePasswordRequest", "Change Password Request"},
    {43, "ChangePasswordResponse", "Change Password Response"},
    {44, "StartTunnelRequest", "Start Tunnel Request"},
    {45, "StartTunnelResponse", "Start Tunnel Response"},
    {46, "QueryStateRequest", "Query Tunnel State Request"},
    {47, "QueryStateResponse", "Query Tunnel State Response"},
    {48, "StopTunnelRequest", "Stop Tunnel Request"},
    {49, "StopTunnelResponse", "Stop Tunnel Response"},
    {50, "LoadAboutInfoRequest", "Load About Info Request"},
    {51, "LoadAboutInfoResponse", "Load About Info Response"},
    {52, "ClearLogsRequest", "Clear Logs Request"},
    {53, "ClearLogsResponse", "Clear Logs Response"},
    {54, "InitRequest", "Init request"},
    {55, "InitResponse", "Init response"},
    {56, "TfaAuthRequest", "Tfa Auth Request"},
    {57, "TfaAuthResponse", "Tfa Auth Response"},
    {58, "SmartCardAuthRequest", "Smart Card Auth Request"},
    {59, "SmartCardAuthResponse", "Smart Card Auth Response"},
    {60, "GetSettingRequest", "Get Setting Request"},
    {61, "GetSettingResponse", "Get Setting Response"},
    {62, "SetSettingRequest", "Set Setting Request"},
    {63, "SetSettingResponse", "Set Setting Response"},
    {64, "SelectProfileRequest", "SelectProfileRequest"},
    {65, "SelectProfileResponse", "SelectProfileResponse"},
    {66, "ProxyAuthRequest", "Proxy Auth Request"},
    {67, "ProxyAuthResponse", "Proxy Auth Response"},
    {68, "ClearTempVarsRequest", "Clear Temp Vars Request"},
    {69, "ClearTempVarsResponse", "Clear Temp Vars Response"},
    {70, "GetPostScriptRequest", "Get Post Script Request"},
    {71, "GetPostScriptResponse", "Get Post Script Response"},
    {72, "PushCommandToUI", "Push Command to UI"},
    {254, "QueryReport", "Query Report"},
    {255, "PushCommand", "Push Command"},
};

// These display texts do follow one rule, "State" plus camel(name), and the test checks both the
// column and the rule. The rows ascend by number, but the tests do not rely on it.
const Named kStateTable[] = {
    {0, "IDLE", "StateIdle"},
    {255, "CONNECT_NOTICE", "StateConnectNotice"},
    {256, "LOGGING", "StateLogging"},
    {257, "NEED_CHANGE_PASS", "StateNeedChangePass"},
    {258, "NEED_CERT", "StateNeedCert"},
    {259, "NEED_CHALLENGE", "StateNeedChallenge"},
    {260, "NEED_NEW_PIN", "StateNeedNewPin"},
    {261, "NEED_SYS_PIN", "StateNeedSysPin"},
    {262, "NEED_NEXT_PIN", "StateNeedNextPin"},
    {263, "NEED_LOGOUT_EXISTING_SESSION", "StateNeedLogoutExistingSession"},
    {264, "NEED_OTP", "StateNeedOtp"},
    {265, "NEED_TOTP", "StateNeedTotp"},
    {266, "NEED_TOTP_BIND", "StateNeedTotpBind"},
    {267, "NEED_BACKUPCODE", "StateNeedBackupcode"},
    {268, "NEED_SMS", "StateNeedSms"},
    {269, "NEED_EPC", "StateNeedEpc"},
    {270, "NEED_PDA", "StateNeedPda"},
    {271, "NEED_PDA_REG", "StateNeedPdaReg"},
    {272, "NEED_SAML", "StateNeedSaml"},
    {273, "NEED_SEND_SLO", "StateNeedSendSlo"},
    {274, "NO_TOTP_BIND", "StateNoTotpBind"},
    {275, "OTP_FAILED", "StateOtpFailed"},
    {276, "PASSWD_CHANGED", "StatePasswdChanged"},
    {277, "DUO", "StateDuo"},
    {278, "NEED_AUTH", "StateNeedAuth"},
    {279, "NEED_CERT_PIN", "StateNeedCertPin"},
    {280, "NEED_SAML_INFO", "StateNeedSamlInfo"},
    {281, "NEED_LOGOUT", "StateNeedLogout"},
    {510, "LOGGING_FAILED", "StateLoggingFailed"},
    {511, "LOGON_SUCCESS", "StateLogonSuccess"},
    {1280, "CONNECTING", "StateConnecting"},
    {1281, "CONNECTING_FAILED", "StateConnectingFailed"},
    {1282, "CONNECTED", "StateConnected"},
    {1283, "RECONNECTING", "StateReconnecting"},
    {1284, "DISCONNECTING", "StateDisconnecting"},
    {1285, "DISCONNECTED", "StateDisconnected"},
    {1286, "CANCELING", "StateCanceling"},
    {9999, "UI_REQUEST_PENDING", "StateUiRequestPending"},
};

// Display names of statuses are derived from the names below, except 9999.
const Named kStatusTable[] = {
    {0, "API_OK", nullptr},
    {1, "API_ERR", nullptr},
    {2, "API_ONLY_HANDLE_POST", nullptr},
    {3, "API_HTTP_METHOD_UNSUPPORT", nullptr},
    {4, "API_HTTP_CONTENT_UNSUPPORT", nullptr},
    {5, "API_QUERY_CONTENT_INVALID", nullptr},
    {6, "API_STATUS_NOT_EXIST", nullptr},
    {7, "API_TUNNEL_PROCESS_NOT_EXIST", nullptr},
    {8, "API_SETUID_FAILED", nullptr},
    {9, "API_UPLOAD_FILE_OVERSIZE", nullptr},
    {10, "API_PKCS12_READ", nullptr},
    {11, "API_PKCS12_PASS_INVALID", nullptr},
    {12, "API_PKCS12_PARSE", nullptr},
    {13, "API_PKCS12_NO_CERT", nullptr},
    {14, "API_INTERNAL_ERR", nullptr},
    {15, "API_SEND_HTTP_REQUEST_ERR", nullptr},
    {512, "API_DB_DATA_ERR", nullptr},
    {513, "API_DB_DELETE_ISSUE", nullptr},
    {514, "API_DB_INSERT_ISSUE", nullptr},
    {515, "API_DB_UPDATE_ISSUE", nullptr},
    {516, "API_DB_SELECT_ISSUE", nullptr},
    {517, "API_CLIENT_CERT_USED_BY_PROFILE", nullptr},
    {518, "API_CONN_INSERT_ISSUE", nullptr},
    {519, "API_CLIENT_CERT_DUPLICATE", nullptr},
    {544, "API_PROFILE_ERR", nullptr},
    {545, "API_PROFILE_NAME_DUPLICATE", nullptr},
    {546, "API_PROFILE_NAME_EMPTY", nullptr},
    {547, "API_PROFILE_SERV_EMPTY", nullptr},
    {548, "API_PROFILE_SERV_FORMAT_INVALID", nullptr},
    {549, "API_PROFILE_SERV_UNREACHABLE", nullptr},
    {550, "API_PROFILE_SERV_CERT_ISSUE", nullptr},
    {551, "API_PROFILE_SAVE_FAILED", nullptr},
    {552, "API_PROFILE_DELETE_FAILED", nullptr},
    {553, "API_PROFILE_NOT_EXIST", nullptr},
    {554, "API_PROFILE_UPDATE_FAILED", nullptr},
    {555, "API_PROFILE_DONOT_SUPPORT_WIREGUARD", nullptr},
    {560, "API_PROXY_ERR", nullptr},
    {561, "API_PROXY_SERV_UNREACHABLE", nullptr},
    {562, "API_PROXY_SERV_NEED_AUTH", nullptr},
    {563, "API_PROXY_DONOT_SUPPORT_WIREGUARD", nullptr},
    {576, "API_LOGON_ERR", nullptr},
    {577, "API_LOGON_USERNAME_EMPTY", nullptr},
    {578, "API_LOGON_PASSWORD_EMPTY", nullptr},
    {579, "API_LOGON_NO_VALID_CA", nullptr},
    {580, "API_LOGON_NO_VALID_CLIENT_CERT", nullptr},
    {581, "API_LOGON_ID_EXPIRED", nullptr},
    {582, "API_LOGON_EPC_FAILED", nullptr},
    {583, "API_LOGON_PDA_FAILED", nullptr},
    {584, "API_LOGON_NEED_CLIENT_CERT", nullptr},
    {585, "API_LOGIN_FIELD_REQUIRE", nullptr},
    {640, "API_CONTROL", nullptr},
    {641, "API_CONTROL_HANDLED_IN_FUNC", nullptr},
    {768, "API_SERV_CERT_ISSUE", nullptr},
    {770, "API_X509_UNABLE_TO_GET_ISSUER_CERT", nullptr},
    {771, "API_X509_UNABLE_TO_GET_CRL", nullptr},
    {772, "API_X509_UNABLE_TO_DECRYPT_CERT_SIGNATURE", nullptr},
    {773, "API_X509_UNABLE_TO_DECRYPT_CRL_SIGNATURE", nullptr},
    {774, "API_X509_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY", nullptr},
    {775, "API_X509_CERT_SIGNATURE_FAILURE", nullptr},
    {776, "API_X509_CRL_SIGNATURE_FAILURE", nullptr},
    {777, "API_X509_CERT_NOT_YET_VALID", nullptr},
    {778, "API_X509_CERT_HAS_EXPIRED", nullptr},
    {779, "API_X509_CRL_NOT_YET_VALID", nullptr},
    {780, "API_X509_CRL_HAS_EXPIRED", nullptr},
    {781, "API_X509_ERROR_IN_CERT_NOT_BEFORE_FIELD", nullptr},
    {782, "API_X509_ERROR_IN_CERT_NOT_AFTER_FIELD", nullptr},
    {783, "API_X509_ERROR_IN_CRL_LAST_UPDATE_FIELD", nullptr},
    {784, "API_X509_ERROR_IN_CRL_NEXT_UPDATE_FIELD", nullptr},
    {785, "API_X509_OUT_OF_MEM", nullptr},
    {786, "API_X509_DEPTH_ZERO_SELF_SIGNED_CERT", nullptr},
    {787, "API_X509_SELF_SIGNED_CERT_IN_CHAIN", nullptr},
    {788, "API_X509_UNABLE_TO_GET_ISSUER_CERT_LOCALLY", nullptr},
    {789, "API_X509_UNABLE_TO_VERIFY_LEAF_SIGNATURE", nullptr},
    {790, "API_X509_CERT_CHAIN_TOO_LONG", nullptr},
    {791, "API_X509_CERT_REVOKED", nullptr},
    {792, "API_X509_INVALID_CA", nullptr},
    {793, "API_X509_PATH_LENGTH_EXCEEDED", nullptr},
    {794, "API_X509_INVALID_PURPOSE", nullptr},
    {795, "API_X509_CERT_UNTRUSTED", nullptr},
    {796, "API_X509_CERT_REJECTED", nullptr},
    {797, "API_X509_SUBJECT_ISSUER_MISMATCH", nullptr},
    {798, "API_X509_AKID_SKID_MISMATCH", nullptr},
    {799, "API_X509_AKID_ISSUER_SERIAL_MISMATCH", nullptr},
    {800, "API_X509_KEYUSAGE_NO_CERTSIGN", nullptr},
    {9999, "TRANSENDITAL_ERROR", nullptr},
};
// "API_X509_CERT_HAS_EXPIRED" -> "ApiX509CertHasExpired"
std::string camel(std::string_view name) {
    // Copies the first letter of each word as it is and lowers the rest, dropping underscores:
    // NO_TOTP_BIND gives "No", "Totp" and "Bind", joined to "NoTotpBind". The first letter is not
    // raised, so the input has to be in upper case.
    std::string out;
    bool start = true;
    for (char c : name) {
        if (c == '_') {
            start = true;
            continue;
        }
        // std::tolower takes an int that must be in the unsigned char range, hence the inner cast;
        // it returns an int, hence the outer one. Digits pass unchanged, so X509 stays X509 and
        // PKCS12 becomes Pkcs12.
        out += start ? c : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        start = false;
    }
    return out;
}

TEST(Constants, MessagesMatchTheProtocolTable) {
    // 73 codes from 0 to 72 plus 254 and 255. ASSERT ends the test here on a wrong count, while
    // the EXPECT checks below carry on and report each row that differs.
    ASSERT_EQ(std::size(kMessageTable), 75u);
    // Collects the codes of the table for the sweep below. If one row were entered twice in place
    // of another, the missing code would be swept as unnamed and fail there.
    std::set<std::uint64_t> named;
    for (const auto& row : kMessageTable) {
        // Narrows 64 bits to 8; the rows stop at 255, so no value is cut.
        auto m = static_cast<Message>(row.value);
        named.insert(row.value);
        // The streamed number shows in a failure message which row it was.
        EXPECT_TRUE(IsKnown(m)) << row.value;
        EXPECT_EQ(TSName(m), row.name) << row.value;
        EXPECT_EQ(String(m), row.display) << row.value;
        // Goes through the fmt::formatter specialisation, which the String check above does not
        // touch.
        EXPECT_EQ(fmt::format("{}", m), row.display);
    }
    // The counter is wider than the enum: a std::uint8_t would wrap from 255 to 0 and the loop
    // would not end. Of the 256 values, the 181 from 73 to 253 reach the checks.
    for (unsigned v = 0; v < 256; ++v) {
        if (named.count(v)) continue;
        auto m = static_cast<Message>(v);
        EXPECT_FALSE(IsKnown(m)) << v;
        EXPECT_EQ(TSName(m), "Unknown Message") << v;
        EXPECT_EQ(String(m), "Unknown message") << v;
    }
    // Enumerator names and codes agree with the table.
    EXPECT_EQ(static_cast<int>(Message::LoadProfileRequest), 0);
    // The rows above reach the enum by number; these lines spell the identifiers, here a reply at
    // its request's code plus one, 8 + 1.
    EXPECT_EQ(static_cast<int>(Message::StartConnectionResponse), 9);
    EXPECT_EQ(static_cast<int>(Message::QueryStateRequest), 46);
    EXPECT_EQ(static_cast<int>(Message::GetPostScriptResponse), 71);
    EXPECT_EQ(static_cast<int>(Message::PushCommandToUI), 72);
    EXPECT_EQ(static_cast<int>(Message::QueryReport), 254);
    EXPECT_EQ(static_cast<int>(Message::PushCommand), 255);
}

TEST(Constants, StatesMatchTheProtocolTable) {
    // 1 + 27 + 2 + 7 + 1 rows, for 0, 255 to 281, 510 and 511, 1280 to 1286, and 9999.
    ASSERT_EQ(std::size(kStateTable), 38u);
    for (const auto& row : kStateTable) {
        auto s = static_cast<State>(row.value);
        EXPECT_TRUE(IsKnown(s)) << row.value;
        EXPECT_EQ(TSName(s), row.name) << row.value;
        EXPECT_EQ(String(s), row.display) << row.value;
        // Checks the rule on top of the literal: for 280, "State" + camel("NEED_SAML_INFO") is
        // "StateNeedSamlInfo". A new state whose text breaks the pattern fails here even if its
        // row and the implementation agree.
        EXPECT_EQ(String(s), "State" + camel(row.name)) << row.value;
        EXPECT_EQ(fmt::format("{}", s), row.display);
    }
    EXPECT_EQ(fmt::format("{}", State::IDLE), "StateIdle");
    EXPECT_EQ(static_cast<std::uint64_t>(State::UI_REQUEST_PENDING), 9999u);
    // 64 bits cannot be swept, so these numbers sit just outside the runs: 1 after 0, 254 before
    // 255, 282 after 281, 509 and 512 around 510 and 511, 1279 and 1287 around 1280 to 1286, and
    // 9998 before 9999. ~0ull is the largest 64-bit value and would show a number that was
    // narrowed.
    for (std::uint64_t v : {1ull, 254ull, 282ull, 509ull, 512ull, 1279ull, 1287ull, 9998ull, ~0ull}) {
        auto s = static_cast<State>(v);
        EXPECT_FALSE(IsKnown(s)) << v;
        // std::to_string prints the unsigned value in decimal, so ~0ull expects
        // "UNKNOWN_STATE_18446744073709551615"; a signed conversion would end in -1.
        EXPECT_EQ(TSName(s), "UNKNOWN_STATE_" + std::to_string(v));
        EXPECT_EQ(String(s), "Unknown state");
    }
}

TEST(Constants, StatusesMatchTheProtocolTable) {
    // 16 + 8 + 12 + 4 + 10 + 2 + 32 + 1 rows; the 32 are 768 and 770 to 800.
    ASSERT_EQ(std::size(kStatusTable), 85u);
    for (const auto& row : kStatusTable) {
        auto s = static_cast<Status>(row.value);
        // 9999 needs its text spelled out, since camel("TRANSENDITAL_ERROR") would give
        // "TransenditalError". The null display column is not read in this test.
        std::string display = row.value == 9999 ? "TransidentalError" : camel(row.name);
        EXPECT_TRUE(IsKnown(s)) << row.value;
        EXPECT_EQ(TSName(s), row.name) << row.value;
        EXPECT_EQ(String(s), display) << row.value;
        EXPECT_EQ(fmt::format("{}", s), display);
    }
    // Literal texts that do not pass through camel, so a mistake in that helper cannot hide behind
    // the loop's computed expectation.
    EXPECT_EQ(String(Status::API_X509_CERT_HAS_EXPIRED), "ApiX509CertHasExpired");
    EXPECT_EQ(String(Status::API_OK), "ApiOk");
    EXPECT_EQ(static_cast<std::uint64_t>(Status::API_X509_DEPTH_ZERO_SELF_SIGNED_CERT), 786u);
    // Numbers next to the runs: 16 after 15, 511 and 520 around 512 to 519, 543 and 556 around 544
    // to 555, then 564, 586, 642 and 801 just after a run, and 9998 before 9999. 769 is the one
    // number missing between 768 and 800.
    for (std::uint64_t v :
         {16ull, 511ull, 520ull, 543ull, 556ull, 564ull, 586ull, 642ull, 769ull, 801ull, 9998ull}) {
        auto s = static_cast<Status>(v);
        EXPECT_FALSE(IsKnown(s)) << v;
        EXPECT_EQ(TSName(s), "UNKNOWN_STATUS_" + std::to_string(v));
        EXPECT_EQ(String(s), "Unknown status");
    }
}

}  // namespace
}  // namespace constants
