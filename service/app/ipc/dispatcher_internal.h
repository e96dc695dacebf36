// What the dispatcher's files share: a handler call that lets no exception out, and a message's
// name as the log lines give it.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "common/constants/constants.h"
#include "service/pkg/logger/logger.h"

namespace ipc {

inline std::string messageText(std::uint8_t code) {
    return constants::String(static_cast<constants::Message>(code));
}

// A handler call never lets an exception out: a failing handler answers as one without a reply.
template <class F>
auto guardedCall(const F& f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::exception& e) {
        logger::Errorf("Handler failed: {}\n", e.what());
    } catch (...) {
        logger::Errorf("Handler failed with an unknown exception\n");
    }
    return {};
}

}  // namespace ipc
