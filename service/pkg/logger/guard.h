// The last handler of a service thread. An exception that leaves a thread's body ends the process, and
// with it every user's tunnel; each thread of the service therefore runs its body through Guarded:
//
//     worker = std::jthread([this] { logger::Guarded("the route watcher", [&] { listen(); }); });
//     task = std::jthread([slot] {
//         logger::Guarded("the certificate list", [&] { slot->Put(fetch()); },
//                         [&] { slot->Put(failure()); });  // whoever waits still gets an answer
//     });
//
// The exception is logged with the task's name (its what() text: the writers and parsers of this
// service report positions, never the bytes they read), then `onException` runs. Neither the log nor
// `onException` lets a further exception out.
#pragma once

#include <exception>
#include <string_view>
#include <utility>

#include "service/pkg/logger/logger.h"

namespace logger {

template <class Body, class OnException>
void Guarded(std::string_view task, Body&& body, OnException&& onException) noexcept {
    try {
        std::forward<Body>(body)();
        return;
    } catch (const std::exception& e) {
        try {
            Errorf("An exception ended {}: {}\n", task, e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            Errorf("An exception ended {}\n", task);
        } catch (...) {
        }
    }
    try {
        std::forward<OnException>(onException)();
    } catch (...) {
    }
}

template <class Body>
void Guarded(std::string_view task, Body&& body) noexcept {
    Guarded(task, std::forward<Body>(body), [] {});
}

}  // namespace logger
