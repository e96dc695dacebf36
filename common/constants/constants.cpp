/*
 * Turns message, state and status codes into text: TSName gives an identifier-like name, String
 * gives display text, and IsKnown tells whether a code has a row. Message codes index a 256-slot
 * array directly, while State and Status codes go through a binary search over tables whose
 * ascending order is checked at compile time. The exception is String for a Status, which reads a
 * hash map built from the status table on its first call. Nothing changes after that, so the
 * functions can be called in any order. An unknown code yields fallback text, not an error.
 */
#include "common/constants/constants.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>

namespace constants {
namespace {

// One table row, in the same shape for all three enums. Both strings are views of string literals,
// which live as long as the program, so copying a row allocates nothing and leaves nothing to
// free. Because the enum is a template parameter, a State cannot be looked up in the Status table:
// the call would not compile.
template <class E>
struct Entry {
    // The search key in the State and Status tables. For messages it only selects the array slot
    // and is not stored there.
    E value;
    // The text TSName returns.
    std::string_view name;
    // The text String returns. It is spelled out in each row because no single rule derives it
    // from the name: SelectOtpMethodRequest is shown as "Otp Method Request", and IDLE as
    // "StateIdle".
    std::string_view display;
};

// Message codes are dense (0 to 72, then 254 and 255), so the table is indexed by code.
struct MessageNames {
    // Empty in a slot that has no message; TSName and IsKnown test this field to detect an unknown
    // code.
    std::string_view name;
    // Empty in the same slots as the name, because both are set from one row; String tests this
    // one.
    std::string_view display;
};

// The lambda runs during compilation, so the finished array is constant data that exists before
// any dynamic initialisation. There are 256 slots because the lookups cast the code to
// std::uint8_t: the index then lies in 0 to 255 and needs no bounds check. By the range given
// above, slots 73 to 253 stay empty, 181 of them. New message codes must fit in one byte, since
// the cast would wrap a larger one, taking 256 to slot 0.
constexpr std::array<MessageNames, 256> kMessages = [] {
    // Every slot starts with two empty views, and an empty view is what later marks a code as
    // unknown, so slots that the loop below does not reach need no further handling.
    std::array<MessageNames, 256> t{};
    // Row order does not matter here, unlike in the State and Status tables, because the loop
    // places each row by its code. Renumbering a message in the enum moves its strings along with
    // it. Two rows with the same code would still compile, and the later one would replace the
    // earlier.
    constexpr Entry<Message> entries[] = {
        {Message::LoadProfileRequest, "LoadProfileRequest", "Load Profile Request"},
        {Message::LoadProfileResponse, "LoadProfileResponse", "Load Profile Response"},
        {Message::AddProfileRequest, "AddProfileRequest", "Add Profile Request"},
        {Message::AddProfileResponse, "AddProfileResponse", "Add Profile Response"},
        {Message::DeleteProfileRequest, "DeleteProfileRequest", "Delete Profile Request"},
        {Message::DeleteProfileResponse, "DeleteProfileResponse", "Delete Profile Response"},
        {Message::EditProfileRequest, "EditProfileRequest", "Edit Profile Request"},
        {Message::EditProfileResponse, "EditProfileResponse", "Edit Profile Response"},
        {Message::StartConnectionRequest, "StartConnectionRequest", "Start Connection Request"},
        {Message::StartConnectionResponse, "StartConnectionResponse", "Start Connection response"},
        {Message::DoAuthenticationRequest, "DoAuthenticationRequest", "Do Authentication Request"},
        {Message::DoAuthenticationResponse, "DoAuthenticationResponse", "Do Authentication Response"},
        {Message::ConnectNoticeRequest, "ConnectNoticeRequest", "ConnectNoticeRequest"},
        {Message::ConnectNoticeResponse, "ConnectNoticeResponse", "ConnectNoticeResponse"},
        {Message::CertificateAuthRequest, "CertificateAuthRequest", "Certificate Auth Request"},
        {Message::CertificateAuthResponse, "CertificateAuthResponse", "Certificate Auth Response"},
        {Message::ResetStateRequest, "ResetStateRequest", "Reset State Request"},
        {Message::ResetStateResponse, "ResetStateResponse", "Reset State Response"},
        {Message::LoadCertificatesRequest, "LoadCertificatesRequest", "Load Certificates Request"},
        {Message::LoadCertificatesResponse, "LoadCertificatesResponse", "Load Certificates Response"},
        {Message::AddCertificateRequest, "AddCertificateRequest", "Add Certificate Request"},
        {Message::AddCertificateResponse, "AddCertificateResponse", "Add Certificate Response"},
        {Message::DeleteCertificateRequest, "DeleteCertificateRequest", "Delete Certificate Reqeust"},
        {Message::DeleteCertificateResponse, "DeleteCertificateResponse", "Delete Certificate Response"},
        {Message::TotpBindRequest, "TotpBindRequest", "Totp Bind Request"},
        {Message::TotpBindResponse, "TotpBindResponse", "Totp Bind Response"},
        {Message::SelectOtpMethodRequest, "SelectOtpMethodRequest", "Otp Method Request"},
        {Message::SelectOtpMethodResponse, "SelectOtpMethodResponse", "Otp Method Response"},
        {Message::QueryOtpMethodsRequest, "QueryOtpMethodsRequest", "Query Otp Methods Request"},
        {Message::QueryOtpMethodsResponse, "QueryOtpMethodsResponse", "Query Otp Methods Response"},
        {Message::OtpAuthRequest, "OtpAuthRequest", "Otp Auth Request"},
        {Message::OtpAuthResponse, "OtpAuthResponse", "Otp Auth Response"},
        {Message::QueryLoginStateRequest, "QueryLoginStateRequest", "Query Login State Request"},
        {Message::QueryLoginStateResponse, "QueryLoginStateResponse", "Query Login State Response"},
        {Message::EpcCheckRequest, "EpcCheckRequest", "Epc Check Request"},
        {Message::EpcCheckResponse, "EpcCheckResponse", "Epc Check Response"},
        {Message::PdaRegisterRequest, "PdaRegisterRequest", "Pda Register Request"},
        {Message::PdaRegisterResponse, "PdaRegisterResponse", "Pda Register Response"},
        {Message::PdaCheckRequest, "PdaCheckRequest", "Pda Check Request"},
        {Message::PdaCheckResponse, "PdaCheckResponse", "Pda Check Response"},
        {Message::QuerySessionStatusRequest, "QuerySessionStatusRequest", "Query Session Status Request"},
        {Message::QuerySessionStatusResponse, "QuerySessionStatusResponse", "Query Session Status Response"},
        {Message::ChangePasswordRequest, "ChangePasswordRequest", "Change Password Request"},
        {Message::ChangePasswordResponse, "ChangePasswordResponse", "Change Password Response"},
        {Message::StartTunnelRequest, "StartTunnelRequest", "Start Tunnel Request"},
        {Message::StartTunnelResponse, "StartTunnelResponse", "Start Tunnel Response"},
        {Message::QueryStateRequest, "QueryStateRequest", "Query Tunnel State Request"},
        {Message::QueryStateResponse, "QueryStateResponse", "Query Tunnel State Response"},
        {Message::StopTunnelRequest, "StopTunnelRequest", "Stop Tunnel Request"},
        {Message::StopTunnelResponse, "StopTunnelResponse", "Stop Tunnel Response"},
        {Message::LoadAboutInfoRequest, "LoadAboutInfoRequest", "Load About Info Request"},
        {Message::LoadAboutInfoResponse, "LoadAboutInfoResponse", "Load About Info Response"},
        {Message::ClearLogsRequest, "ClearLogsRequest", "Clear Logs Request"},
        {Message::ClearLogsResponse, "ClearLogsResponse", "Clear Logs Response"},
        {Message::InitRequest, "InitRequest", "Init request"},
        {Message::InitResponse, "InitResponse", "Init response"},
        {Message::TfaAuthRequest, "TfaAuthRequest", "Tfa Auth Request"},
        {Message::TfaAuthResponse, "TfaAuthResponse", "Tfa Auth Response"},
        {Message::SmartCardAuthRequest, "SmartCardAuthRequest", "Smart Card Auth Request"},
        {Message::SmartCardAuthResponse, "SmartCardAuthResponse", "Smart Card Auth Response"},
        {Message::GetSettingRequest, "GetSettingRequest", "Get Setting Request"},
        {Message::GetSettingResponse, "GetSettingResponse", "Get Setting Response"},
        {Message::SetSettingRequest, "SetSettingRequest", "Set Setting Request"},
        {Message::SetSettingResponse, "SetSettingResponse", "Set Setting Response"},
        {Message::SelectProfileRequest, "SelectProfileRequest", "SelectProfileRequest"},
        {Message::SelectProfileResponse, "SelectProfileResponse", "SelectProfileResponse"},
        {Message::ProxyAuthRequest, "ProxyAuthRequest", "Proxy Auth Request"},
        {Message::ProxyAuthResponse, "ProxyAuthResponse", "Proxy Auth Response"},
        {Message::ClearTempVarsRequest, "ClearTempVarsRequest", "Clear Temp Vars Request"},
        {Message::ClearTempVarsResponse, "ClearTempVarsResponse", "Clear Temp Vars Response"},
        {Message::GetPostScriptRequest, "GetPostScriptRequest", "Get Post Script Request"},
        {Message::GetPostScriptResponse, "GetPostScriptResponse", "Get Post Script Response"},
        {Message::PushCommandToUI, "PushCommandToUI", "Push Command to UI"},
        {Message::QueryReport, "QueryReport", "Query Report"},
        {Message::PushCommand, "PushCommand", "Push Command"},
    };
    // A row whose code is 254 goes to slot 254 wherever it stands in the list. The enum value is
    // dropped at this point, as the index now carries it.
    for (const auto& e : entries) t[static_cast<std::uint8_t>(e.value)] = {e.name, e.display};
    return t;
}();

// Rows must rise strictly by the enum's numeric value, not by name or by the order in which a
// connection passes through them, because lookup searches by halving. A new state goes between its
// numeric neighbours; in the wrong place, or with a value already present, it stops the build at
// the static_assert below. With 38 rows, a search narrows the range about six times.
constexpr Entry<State> kStates[] = {
    {State::IDLE, "IDLE", "StateIdle"},
    {State::CONNECT_NOTICE, "CONNECT_NOTICE", "StateConnectNotice"},
    {State::LOGGING, "LOGGING", "StateLogging"},
    {State::NEED_CHANGE_PASS, "NEED_CHANGE_PASS", "StateNeedChangePass"},
    {State::NEED_CERT, "NEED_CERT", "StateNeedCert"},
    {State::NEED_CHALLENGE, "NEED_CHALLENGE", "StateNeedChallenge"},
    {State::NEED_NEW_PIN, "NEED_NEW_PIN", "StateNeedNewPin"},
    {State::NEED_SYS_PIN, "NEED_SYS_PIN", "StateNeedSysPin"},
    {State::NEED_NEXT_PIN, "NEED_NEXT_PIN", "StateNeedNextPin"},
    {State::NEED_LOGOUT_EXISTING_SESSION, "NEED_LOGOUT_EXISTING_SESSION", "StateNeedLogoutExistingSession"},
    {State::NEED_OTP, "NEED_OTP", "StateNeedOtp"},
    {State::NEED_TOTP, "NEED_TOTP", "StateNeedTotp"},
    {State::NEED_TOTP_BIND, "NEED_TOTP_BIND", "StateNeedTotpBind"},
    {State::NEED_BACKUPCODE, "NEED_BACKUPCODE", "StateNeedBackupcode"},
    {State::NEED_SMS, "NEED_SMS", "StateNeedSms"},
    {State::NEED_EPC, "NEED_EPC", "StateNeedEpc"},
    {State::NEED_PDA, "NEED_PDA", "StateNeedPda"},
    {State::NEED_PDA_REG, "NEED_PDA_REG", "StateNeedPdaReg"},
    {State::NEED_SAML, "NEED_SAML", "StateNeedSaml"},
    {State::NEED_SEND_SLO, "NEED_SEND_SLO", "StateNeedSendSlo"},
    {State::NO_TOTP_BIND, "NO_TOTP_BIND", "StateNoTotpBind"},
    {State::OTP_FAILED, "OTP_FAILED", "StateOtpFailed"},
    {State::PASSWD_CHANGED, "PASSWD_CHANGED", "StatePasswdChanged"},
    {State::DUO, "DUO", "StateDuo"},
    {State::NEED_AUTH, "NEED_AUTH", "StateNeedAuth"},
    {State::NEED_CERT_PIN, "NEED_CERT_PIN", "StateNeedCertPin"},
    {State::NEED_SAML_INFO, "NEED_SAML_INFO", "StateNeedSamlInfo"},
    {State::NEED_LOGOUT, "NEED_LOGOUT", "StateNeedLogout"},
    {State::LOGGING_FAILED, "LOGGING_FAILED", "StateLoggingFailed"},
    {State::LOGON_SUCCESS, "LOGON_SUCCESS", "StateLogonSuccess"},
    {State::CONNECTING, "CONNECTING", "StateConnecting"},
    {State::CONNECTING_FAILED, "CONNECTING_FAILED", "StateConnectingFailed"},
    {State::CONNECTED, "CONNECTED", "StateConnected"},
    {State::RECONNECTING, "RECONNECTING", "StateReconnecting"},
    {State::DISCONNECTING, "DISCONNECTING", "StateDisconnecting"},
    {State::DISCONNECTED, "DISCONNECTED", "StateDisconnected"},
    {State::CANCELING, "CANCELING", "StateCanceling"},
    {State::UI_REQUEST_PENDING, "UI_REQUEST_PENDING", "StateUiRequestPending"},
};

// Follows the same strict numeric order as kStates. The table has two kinds of reader: TSName and
// IsKnown search it directly, while statusNames copies its display column into a hash map. One new
// row therefore serves all the Status functions, and a status without a row is unknown to all of
// them.
constexpr Entry<Status> kStatuses[] = {
    {Status::API_OK, "API_OK", "ApiOk"},
    {Status::API_ERR, "API_ERR", "ApiErr"},
    {Status::API_ONLY_HANDLE_POST, "API_ONLY_HANDLE_POST", "ApiOnlyHandlePost"},
    {Status::API_HTTP_METHOD_UNSUPPORT, "API_HTTP_METHOD_UNSUPPORT", "ApiHttpMethodUnsupport"},
    {Status::API_HTTP_CONTENT_UNSUPPORT, "API_HTTP_CONTENT_UNSUPPORT", "ApiHttpContentUnsupport"},
    {Status::API_QUERY_CONTENT_INVALID, "API_QUERY_CONTENT_INVALID", "ApiQueryContentInvalid"},
    {Status::API_STATUS_NOT_EXIST, "API_STATUS_NOT_EXIST", "ApiStatusNotExist"},
    {Status::API_TUNNEL_PROCESS_NOT_EXIST, "API_TUNNEL_PROCESS_NOT_EXIST", "ApiTunnelProcessNotExist"},
    {Status::API_SETUID_FAILED, "API_SETUID_FAILED", "ApiSetuidFailed"},
    {Status::API_UPLOAD_FILE_OVERSIZE, "API_UPLOAD_FILE_OVERSIZE", "ApiUploadFileOversize"},
    {Status::API_PKCS12_READ, "API_PKCS12_READ", "ApiPkcs12Read"},
    {Status::API_PKCS12_PASS_INVALID, "API_PKCS12_PASS_INVALID", "ApiPkcs12PassInvalid"},
    {Status::API_PKCS12_PARSE, "API_PKCS12_PARSE", "ApiPkcs12Parse"},
    {Status::API_PKCS12_NO_CERT, "API_PKCS12_NO_CERT", "ApiPkcs12NoCert"},
    {Status::API_INTERNAL_ERR, "API_INTERNAL_ERR", "ApiInternalErr"},
    {Status::API_SEND_HTTP_REQUEST_ERR, "API_SEND_HTTP_REQUEST_ERR", "ApiSendHttpRequestErr"},
    {Status::API_DB_DATA_ERR, "API_DB_DATA_ERR", "ApiDbDataErr"},
    {Status::API_DB_DELETE_ISSUE, "API_DB_DELETE_ISSUE", "ApiDbDeleteIssue"},
    {Status::API_DB_INSERT_ISSUE, "API_DB_INSERT_ISSUE", "ApiDbInsertIssue"},
    {Status::API_DB_UPDATE_ISSUE, "API_DB_UPDATE_ISSUE", "ApiDbUpdateIssue"},
    {Status::API_DB_SELECT_ISSUE, "API_DB_SELECT_ISSUE", "ApiDbSelectIssue"},
    {Status::API_CLIENT_CERT_USED_BY_PROFILE, "API_CLIENT_CERT_USED_BY_PROFILE",
     "ApiClientCertUsedByProfile"},
    {Status::API_CONN_INSERT_ISSUE, "API_CONN_INSERT_ISSUE", "ApiConnInsertIssue"},
    {Status::API_CLIENT_CERT_DUPLICATE, "API_CLIENT_CERT_DUPLICATE", "ApiClientCertDuplicate"},
    {Status::API_PROFILE_ERR, "API_PROFILE_ERR", "ApiProfileErr"},
    {Status::API_PROFILE_NAME_DUPLICATE, "API_PROFILE_NAME_DUPLICATE", "ApiProfileNameDuplicate"},
    {Status::API_PROFILE_NAME_EMPTY, "API_PROFILE_NAME_EMPTY", "ApiProfileNameEmpty"},
    {Status::API_PROFILE_SERV_EMPTY, "API_PROFILE_SERV_EMPTY", "ApiProfileServEmpty"},
    {Status::API_PROFILE_SERV_FORMAT_INVALID, "API_PROFILE_SERV_FORMAT_INVALID",
     "ApiProfileServFormatInvalid"},
    {Status::API_PROFILE_SERV_UNREACHABLE, "API_PROFILE_SERV_UNREACHABLE", "ApiProfileServUnreachable"},
    {Status::API_PROFILE_SERV_CERT_ISSUE, "API_PROFILE_SERV_CERT_ISSUE", "ApiProfileServCertIssue"},
    {Status::API_PROFILE_SAVE_FAILED, "API_PROFILE_SAVE_FAILED", "ApiProfileSaveFailed"},
    {Status::API_PROFILE_DELETE_FAILED, "API_PROFILE_DELETE_FAILED", "ApiProfileDeleteFailed"},
    {Status::API_PROFILE_NOT_EXIST, "API_PROFILE_NOT_EXIST", "ApiProfileNotExist"},
    {Status::API_PROFILE_UPDATE_FAILED, "API_PROFILE_UPDATE_FAILED", "ApiProfileUpdateFailed"},
    {Status::API_PROFILE_DONOT_SUPPORT_WIREGUARD, "API_PROFILE_DONOT_SUPPORT_WIREGUARD",
     "ApiProfileDonotSupportWireguard"},
    {Status::API_PROXY_ERR, "API_PROXY_ERR", "ApiProxyErr"},
    {Status::API_PROXY_SERV_UNREACHABLE, "API_PROXY_SERV_UNREACHABLE", "ApiProxyServUnreachable"},
    {Status::API_PROXY_SERV_NEED_AUTH, "API_PROXY_SERV_NEED_AUTH", "ApiProxyServNeedAuth"},
    {Status::API_PROXY_DONOT_SUPPORT_WIREGUARD, "API_PROXY_DONOT_SUPPORT_WIREGUARD",
     "ApiProxyDonotSupportWireguard"},
    {Status::API_LOGON_ERR, "API_LOGON_ERR", "ApiLogonErr"},
    {Status::API_LOGON_USERNAME_EMPTY, "API_LOGON_USERNAME_EMPTY", "ApiLogonUsernameEmpty"},
    {Status::API_LOGON_PASSWORD_EMPTY, "API_LOGON_PASSWORD_EMPTY", "ApiLogonPasswordEmpty"},
    {Status::API_LOGON_NO_VALID_CA, "API_LOGON_NO_VALID_CA", "ApiLogonNoValidCa"},
    {Status::API_LOGON_NO_VALID_CLIENT_CERT, "API_LOGON_NO_VALID_CLIENT_CERT", "ApiLogonNoValidClientCert"},
    {Status::API_LOGON_ID_EXPIRED, "API_LOGON_ID_EXPIRED", "ApiLogonIdExpired"},
    {Status::API_LOGON_EPC_FAILED, "API_LOGON_EPC_FAILED", "ApiLogonEpcFailed"},
    {Status::API_LOGON_PDA_FAILED, "API_LOGON_PDA_FAILED", "ApiLogonPdaFailed"},
    {Status::API_LOGON_NEED_CLIENT_CERT, "API_LOGON_NEED_CLIENT_CERT", "ApiLogonNeedClientCert"},
    {Status::API_LOGIN_FIELD_REQUIRE, "API_LOGIN_FIELD_REQUIRE", "ApiLoginFieldRequire"},
    {Status::API_CONTROL, "API_CONTROL", "ApiControl"},
    {Status::API_CONTROL_HANDLED_IN_FUNC, "API_CONTROL_HANDLED_IN_FUNC", "ApiControlHandledInFunc"},
    {Status::API_SERV_CERT_ISSUE, "API_SERV_CERT_ISSUE", "ApiServCertIssue"},
    {Status::API_X509_UNABLE_TO_GET_ISSUER_CERT, "API_X509_UNABLE_TO_GET_ISSUER_CERT",
     "ApiX509UnableToGetIssuerCert"},
    {Status::API_X509_UNABLE_TO_GET_CRL, "API_X509_UNABLE_TO_GET_CRL", "ApiX509UnableToGetCrl"},
    {Status::API_X509_UNABLE_TO_DECRYPT_CERT_SIGNATURE, "API_X509_UNABLE_TO_DECRYPT_CERT_SIGNATURE",
     "ApiX509UnableToDecryptCertSignature"},
    {Status::API_X509_UNABLE_TO_DECRYPT_CRL_SIGNATURE, "API_X509_UNABLE_TO_DECRYPT_CRL_SIGNATURE",
     "ApiX509UnableToDecryptCrlSignature"},
    {Status::API_X509_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY, "API_X509_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY",
     "ApiX509UnableToDecodeIssuerPublicKey"},
    {Status::API_X509_CERT_SIGNATURE_FAILURE, "API_X509_CERT_SIGNATURE_FAILURE",
     "ApiX509CertSignatureFailure"},
    {Status::API_X509_CRL_SIGNATURE_FAILURE, "API_X509_CRL_SIGNATURE_FAILURE", "ApiX509CrlSignatureFailure"},
    {Status::API_X509_CERT_NOT_YET_VALID, "API_X509_CERT_NOT_YET_VALID", "ApiX509CertNotYetValid"},
    {Status::API_X509_CERT_HAS_EXPIRED, "API_X509_CERT_HAS_EXPIRED", "ApiX509CertHasExpired"},
    {Status::API_X509_CRL_NOT_YET_VALID, "API_X509_CRL_NOT_YET_VALID", "ApiX509CrlNotYetValid"},
    {Status::API_X509_CRL_HAS_EXPIRED, "API_X509_CRL_HAS_EXPIRED", "ApiX509CrlHasExpired"},
    {Status::API_X509_ERROR_IN_CERT_NOT_BEFORE_FIELD, "API_X509_ERROR_IN_CERT_NOT_BEFORE_FIELD",
     "ApiX509ErrorInCertNotBeforeField"},
    {Status::API_X509_ERROR_IN_CERT_NOT_AFTER_FIELD, "API_X509_ERROR_IN_CERT_NOT_AFTER_FIELD",
     "ApiX509ErrorInCertNotAfterField"},
    {Status::API_X509_ERROR_IN_CRL_LAST_UPDATE_FIELD, "API_X509_ERROR_IN_CRL_LAST_UPDATE_FIELD",
     "ApiX509ErrorInCrlLastUpdateField"},
    {Status::API_X509_ERROR_IN_CRL_NEXT_UPDATE_FIELD, "API_X509_ERROR_IN_CRL_NEXT_UPDATE_FIELD",
     "ApiX509ErrorInCrlNextUpdateField"},
    {Status::API_X509_OUT_OF_MEM, "API_X509_OUT_OF_MEM", "ApiX509OutOfMem"},
    {Status::API_X509_DEPTH_ZERO_SELF_SIGNED_CERT, "API_X509_DEPTH_ZERO_SELF_SIGNED_CERT",
     "ApiX509DepthZeroSelfSignedCert"},
    {Status::API_X509_SELF_SIGNED_CERT_IN_CHAIN, "API_X509_SELF_SIGNED_CERT_IN_CHAIN",
     "ApiX509SelfSignedCertInChain"},
    {Status::API_X509_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "API_X509_UNABLE_TO_GET_ISSUER_CERT_LOCALLY",
     "ApiX509UnableToGetIssuerCertLocally"},
    {Status::API_X509_UNABLE_TO_VERIFY_LEAF_SIGNATURE, "API_X509_UNABLE_TO_VERIFY_LEAF_SIGNATURE",
     "ApiX509UnableToVerifyLeafSignature"},
    {Status::API_X509_CERT_CHAIN_TOO_LONG, "API_X509_CERT_CHAIN_TOO_LONG", "ApiX509CertChainTooLong"},
    {Status::API_X509_CERT_REVOKED, "API_X509_CERT_REVOKED", "ApiX509CertRevoked"},
    {Status::API_X509_INVALID_CA, "API_X509_INVALID_CA", "ApiX509InvalidCa"},
    {Status::API_X509_PATH_LENGTH_EXCEEDED, "API_X509_PATH_LENGTH_EXCEEDED", "ApiX509PathLengthExceeded"},
    {Status::API_X509_INVALID_PURPOSE, "API_X509_INVALID_PURPOSE", "ApiX509InvalidPurpose"},
    {Status::API_X509_CERT_UNTRUSTED, "API_X509_CERT_UNTRUSTED", "ApiX509CertUntrusted"},
    {Status::API_X509_CERT_REJECTED, "API_X509_CERT_REJECTED", "ApiX509CertRejected"},
    {Status::API_X509_SUBJECT_ISSUER_MISMATCH, "API_X509_SUBJECT_ISSUER_MISMATCH",
     "ApiX509SubjectIssuerMismatch"},
    {Status::API_X509_AKID_SKID_MISMATCH, "API_X509_AKID_SKID_MISMATCH", "ApiX509AkidSkidMismatch"},
    {Status::API_X509_AKID_ISSUER_SERIAL_MISMATCH, "API_X509_AKID_ISSUER_SERIAL_MISMATCH",
     "ApiX509AkidIssuerSerialMismatch"},
    {Status::API_X509_KEYUSAGE_NO_CERTSIGN, "API_X509_KEYUSAGE_NO_CERTSIGN", "ApiX509KeyusageNoCertsign"},
    {Status::TRANSENDITAL_ERROR, "TRANSENDITAL_ERROR", "TransidentalError"},
};

// Returns the row for a value, or null when the table has none, so callers must test the result
// before using it. Taking the array by reference lets the compiler deduce its length N, so no
// separate count can fall out of step when rows are added. The pointer refers to the static table
// itself: callers do not free it, and it stays valid for the whole run.
template <class E, std::size_t N>
const Entry<E>* lookup(const Entry<E> (&table)[N], E value) {
    // Gives the first row whose value is not less than the one sought, which holds only on an
    // ascending table. That row may carry a larger value, or there may be none. With rows 10, 20
    // and 30, seeking 20 stops at 20, seeking 25 stops at 30, and seeking 40 reaches the end.
    auto it = std::lower_bound(std::begin(table), std::end(table), value,
                               [](const Entry<E>& e, E v) { return e.value < v; });
    // The end test has to come first, because the end iterator must not be dereferenced. In the
    // example, 20 matches and the address of its row is returned; 25 fails the equality test
    // against 30, and 40 fails the end test, so both give null.
    return it != std::end(table) && it->value == value ? &*it : nullptr;
}

// Status value to display name, filled once on first use.
const std::unordered_map<std::uint64_t, std::string_view>& statusNames() {
    // C++ initialises a function-local static once and makes concurrent first callers wait until
    // it is complete. Afterwards the map is only read, so no lock is needed. Building it on first
    // use also means that a static initialiser in another source file can call String before this
    // file's own dynamic initialisation.
    static const auto names = [] {
        // The key is the integer form of the status, so a search must apply the same cast. The
        // mapped views point at the literals in kStatuses, so no text is copied.
        std::unordered_map<std::uint64_t, std::string_view> m;
        // emplace ignores a key that is already present, but no row is lost that way, since the
        // strict ordering of kStatuses rules out repeated values.
        for (const auto& e : kStatuses) m.emplace(static_cast<std::uint64_t>(e.value), e.display);
        return m;
    }();
    // Handed out by const reference, so a call neither copies the map nor lets the caller change
    // it.
    return names;
}

// Tells whether both searched tables rise strictly, by comparing each row with the one before it.
// kMessages is left out because it is indexed, not searched. A table added for use with lookup
// needs its own loop here, or its order goes unchecked.
constexpr bool sorted() {
    // Starts at 1 because each step looks back at i - 1. Checking neighbours is enough, as the
    // order carries over from pair to pair. The strict comparison also rejects repeats: values 4,
    // 9, 9 pass at i = 1 and fail at i = 2, since 9 < 9 is false.
    for (std::size_t i = 1; i < std::size(kStates); ++i)
        if (!(kStates[i - 1].value < kStates[i].value)) return false;
    for (std::size_t i = 1; i < std::size(kStatuses); ++i)
        if (!(kStatuses[i - 1].value < kStatuses[i].value)) return false;
    return true;
}
// Turns a misplaced or repeated row into a build error. Without it, a binary search could step
// past a row that is present and report a known code as unknown. The check costs nothing at run
// time.
static_assert(sorted(), "the State and Status tables are looked up by binary search");

}  // namespace

// Reads the slot directly, without a search. The fallback carries no number, unlike those for
// State and Status, so different unknown message codes give the same text.
std::string TSName(Message m) {
    auto n = kMessages[static_cast<std::uint8_t>(m)].name;
    return n.empty() ? "Unknown Message" : std::string(n);
}

// An unknown state keeps its number in the text, so it can still be identified in output: a value
// of 999 without a row gives UNKNOWN_STATE_999.
std::string TSName(State s) {
    if (auto e = lookup(kStates, s)) return std::string(e->name);
    // The cast hands fmt a plain integer, which it prints in decimal, so the enum needs no
    // formatter of its own.
    return fmt::format("UNKNOWN_STATE_{}", static_cast<std::uint64_t>(s));
}

// Searches the table and not the map from statusNames, because that map holds only display text.
// The fallback keeps the number, as it does for a State.
std::string TSName(Status s) {
    if (auto e = lookup(kStatuses, s)) return std::string(e->name);
    return fmt::format("UNKNOWN_STATUS_{}", static_cast<std::uint64_t>(s));
}

// Tests the display text, not the name, but both are filled from the same row, so it falls back
// for the same codes as TSName. Its fallback has a small m in "message" where TSName has a capital
// one, which matters to code that compares the strings.
std::string String(Message m) {
    auto d = kMessages[static_cast<std::uint8_t>(m)].display;
    return d.empty() ? "Unknown message" : std::string(d);
}

// Uses the same search as TSName, but its fallback drops the number, so all unknown states read
// alike. Use TSName where the value has to be recoverable from the text.
std::string String(State s) {
    if (auto e = lookup(kStates, s)) return std::string(e->display);
    return "Unknown state";
}

// The first call in the process also pays for filling the map; later calls do a single hash
// lookup. The text is the one in the status's row of kStatuses, so it agrees with the table that
// TSName and IsKnown search.
std::string String(Status s) {
    // Bound as a reference to the shared map; a plain auto here would copy the whole map on each
    // call.
    const auto& names = statusNames();
    auto it = names.find(static_cast<std::uint64_t>(s));
    // The end check guards the dereference, and the view is copied into a std::string that the
    // caller owns.
    return it == names.end() ? "Unknown status" : std::string(it->second);
}

// True exactly for codes that were given a row, because slots without one keep an empty name.
// Asking here is more reliable than comparing the result of TSName or String with a fallback text,
// as those texts differ between the two.
bool IsKnown(Message m) {
    return !kMessages[static_cast<std::uint8_t>(m)].name.empty();
}
// A null row is the same condition on which TSName and String fall back, so the three agree for
// every state.
bool IsKnown(State s) {
    return lookup(kStates, s) != nullptr;
}
// Searches the table directly, so it does not cause the display map to be built.
bool IsKnown(Status s) {
    return lookup(kStatuses, s) != nullptr;
}

}  // namespace constants
