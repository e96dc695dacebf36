// A request once it has its turn: its frame checked, its "tag" and "ctx", the handler the State
// allows (or what answers in its place), the logged request and reply, and the end-state reset after.
#include "service/app/ipc/dispatcher.h"

#include <exception>

#include "service/locale/locale.h"
#include "common/jsontext/jsontext.h"
#include "common/jsontext/members.h"
#include "service/app/ipc/dispatcher_internal.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/mask/mask.h"
#include "common/tlv/tlv.h"

namespace ipc {

namespace {

// A request or reply as its log lines show it: masked, and cut to a few KiB with its length.
std::string masked(std::string_view text) {
    return mask::MaskForLog(text);
}

bool isEndState(State s) {
    return s == State::DISCONNECTED || s == State::CONNECTING_FAILED || s == State::LOGGING_FAILED;
}

}  // namespace

std::string ErrorReply(std::string_view key) {
    return fmt::format(R"({{"status": 1, "content": {{"defaultMessage": {}}}}})",
                       jsontext::Quote(locale::Translate(key)));
}

std::uint8_t Dispatcher::responseMessageType(std::uint8_t code) {
    return code >= 254 ? code : static_cast<std::uint8_t>(code + 1);
}

std::string Dispatcher::errorFrame(std::uint8_t code, std::string_view key) {
    auto frame = tlv::Encode(static_cast<std::uint8_t>(code + 1), ErrorReply(key));
    return frame ? *frame : std::string();
}

std::string Dispatcher::manageLocked(std::string_view frame, tlv::Decoded decoded, bool resetAfter,
                                     const Caller& caller, bool logged) {
    if (logged) logger::Debugf("Handling IPC data\n");
    std::string reply;
    try {
        if (!decoded.text) {
            if (logged) logger::Errorf("Failed to decode data: {}\n", decoded.text.error());
            reply = errorFrame(decoded.code, "ipcTlvDecodeFailed");
        } else if (!jsontext::Valid(*decoded.text, jsontext::Names::Unique) ||
                   jsontext::TooDeepAt(*decoded.text)) {
            // The text is logged masked; a text that is no JSON cannot be masked and is left out. A
            // request nested past the parse bound of outside JSON is refused here, for every handler.
            std::string shown = masked(*decoded.text);
            if (logged)
                logger::Errorf("The data('{}') is not a valid json str: {}\n", shown, logger::Hex{shown});
            reply = errorFrame(decoded.code, "ipcInvalidJson");
        } else {
            reply = handle(decoded.code, std::move(*decoded.text), caller, logged);
        }
    } catch (const std::exception& e) {
        if (logged) logger::Errorf("Failed to handle IPC data: {}\n", e.what());
        reply = errorFrame(frame.empty() ? 0 : static_cast<std::uint8_t>(frame[0]), "ipcNotSupport");
    }
    // A request that left an end state is reported once; the next request finds IDLE.
    if (resetAfter && isEndState(app_.CurrentState()) && n_.login) {
        guardedCall([this] {
            n_.login->Reset();
            return 0;
        });
    }
    return reply;
}

std::string Dispatcher::handle(std::uint8_t code, std::string request, const Caller& caller, bool logged) {
    // Stamp the request with its message code; login handlers pick their step by it.
    if (auto tagged = jsontext::Set(request, "tag", std::to_string(code))) request = std::move(*tagged);

    std::optional<std::string> ctx;
    if (auto member = jsontext::Find(request, "ctx")) {
        ctx = jsontext::StringValue(request, "ctx").value_or("");
        if (auto cut = jsontext::Remove(request, "ctx")) {
            request = std::move(*cut);
        } else {
            if (logged) logger::Errorf("Failed to delete ctx, the err is {}\n", cut.error());
        }
    }

    auto tag = jsontext::Find(request, "tag");
    std::uint8_t tagCode = code;
    if (tag) {
        try {
            tagCode = static_cast<std::uint8_t>(
                std::stoi(request.substr(tag->value.begin, tag->value.end - tag->value.begin)));
        } catch (...) {
        }
    }
    if (logged)
        logger::Debugf("Recieve a message '{}', the receiving json is:\n{}\n", messageText(tagCode),
                       masked(request));

    std::optional<std::string> replyText;
    const auto& entry = table_[code];
    if (!entry) {
        if (logged) logger::Errorf("Unknown message type: {}\n", messageText(code));
        replyText = ErrorReply("ipcUnknownMessageType");
    } else {
        State state = app_.CurrentState();
        if (logged)
            logger::Debugf("Checking allow func for message '{}' in state {}\n", messageText(code), state);
        if (allows(*entry, code, state, request, caller)) {
            const auto message = static_cast<Message>(code);
            // Root's end of another user's login: its reply shows nothing of that login.
            const bool endsOthers = rightOf(code, state, request) == Right::Ends && !ownsState(caller, state);
            if (message == Message::StartConnectionRequest) {
                loginOwner_.store(caller.uid ? static_cast<std::int64_t>(*caller.uid) : -1);
                logger::SetLoginLines(OwnersLines(caller));
                if (n_.login) n_.login->SetOwner(caller.Uid());
            }
            if (message == Message::QueryStateRequest) {
                replyText = stateQuery(caller);
            } else {
                replyText = entry->allow->handler(request, caller);
                if (replyText && endsOthers) {
                    if (auto bare = jsontext::Remove(*replyText, "content")) replyText = std::move(*bare);
                }
            }
        } else {
            if (logged) {
                if (!entry->allow)
                    logger::Debugf("Not existing allow func for message '{}' in state {}\n", messageText(code),
                                   state);
                logger::Debugf("Allow func does not match\n");
                logger::Debugf("Checking deny func for message '{}' in state {}\n", messageText(code), state);
            }
            if (logged && entry->allow && entry->allow->Holds(state))
                logger::Infof("Message '{}' in state {} is refused: the connection is another user's\n",
                              messageText(code), state);
            if (entry->deny && entry->deny->Holds(state)) {
                if (logged)
                    logger::Infof("Handle message '{}' in state {} is forbidden, fallback to deny handler\n",
                                  messageText(code), state);
                replyText = entry->deny->handler(request, caller);
            } else if (entry->deny) {
                if (logged) logger::Debugf("Deny func does not match\n");
            } else {
                if (logged)
                    logger::Debugf("Not existing deny func for message '{}' in state {}\n", messageText(code),
                                   state);
                replyText = stateQuery(caller);
            }
        }
        if (!replyText) {
            if (logged)
                logger::Errorf("Handle message '{}' in state {} is not supported\n", messageText(code),
                               app_.CurrentState());
            replyText = ErrorReply("ipcNotSupport");
        }
    }

    // Whatever a handler's reply holds (a certificate's dump, a long list), it fits a frame.
    replyText = kvapp::FitReplyText(std::move(*replyText));
    if (ctx) {
        if (auto withCtx = jsontext::Set(*replyText, "ctx", jsontext::Quote(*ctx))) {
            replyText = std::move(*withCtx);
        } else {
            if (logged) logger::Errorf("Failed to set ctx, the err is {}\n", withCtx.error());
        }
    }

    std::uint8_t replyCode = responseMessageType(code);
    if (logged)
        logger::Debugf("Sending a message is '{}', the sending json is:\n{}\n", messageText(replyCode),
                       masked(*replyText));
    auto frame = tlv::Encode(replyCode, *replyText);
    if (!frame) return errorFrame(code, "ipcTlvEncodeFailed");
    return std::move(*frame);
}

}  // namespace ipc
