#include "service/app/kvapp/kvapp.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "common/jsontext/members.h"
#include "common/kv/base64.h"
#include "service/pkg/logger/guard.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/mask/mask.h"

namespace kvapp {

namespace {

bool isEndState(State s) {
    return s == State::LOGGING_FAILED || s == State::CONNECTING_FAILED || s == State::DISCONNECTED;
}

using Json = nlohmann::ordered_json;

std::string dumpText(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A list of a content: an array or a text, and its size as written.
struct List {
    Json* value;
    std::size_t size;
};

// Objects deeper than this are not looked into (their lists stay whole).
constexpr int kMaxListDepth = 8;

void collectLists(Json& object, std::vector<List>& out, int depth = 0) {
    for (auto& value : object) {
        if (value.is_object()) {
            if (depth < kMaxListDepth) collectLists(value, out, depth + 1);
        } else if (value.is_array() || value.is_string()) {
            out.push_back({&value, dumpText(value).size()});
        }
    }
}

// The sizes of `lists` as written, and their sum.
std::pair<std::vector<std::size_t>, std::size_t> sizesOf(const std::vector<List>& lists) {
    std::vector<std::size_t> sizes;
    std::size_t total = 0;
    for (const auto& l : lists) {
        sizes.push_back(l.size);
        total += l.size;
    }
    return {std::move(sizes), total};
}

// The size that every list may keep so that the lists together take at most `budget`: the shorter
// ones whole, the longer ones alike.
std::size_t fairShare(std::vector<std::size_t> sizes, std::size_t budget) {
    std::sort(sizes.begin(), sizes.end());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::size_t others = sizes.size() - i;
        if (sizes[i] > budget / others) return budget / others;
        budget -= sizes[i];
    }
    return budget;
}

// Cuts `value`, which takes `size` as written, to whole entries from its start that take at most
// `cap` (a text without a comma there keeps nothing).
void cutList(Json& value, std::size_t size, std::size_t cap) {
    if (value.is_array()) {
        std::size_t kept = 2;  // "[]"
        for (std::size_t i = 0; i < value.size(); ++i) {
            kept += dumpText(value[i]).size() + (i ? 1 : 0);
            if (kept > cap) {
                value.erase(value.begin() + static_cast<std::ptrdiff_t>(i), value.end());
                break;
            }
        }
        return;
    }
    auto& text = value.get_ref<std::string&>();
    if (text.empty()) return;
    // Escapes make a text write longer than it is: its length is cut in proportion.
    const std::size_t room = text.size() * cap / size;
    const std::size_t comma = text.rfind(',', std::min(room, text.size() - 1));
    text.resize(comma == std::string::npos ? 0 : comma);
}

// The certificate dumps of a content: the members "certInfo", Base64 of a text of lines.
void collectDumps(Json& object, std::vector<List>& out, int depth = 0) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it->is_object()) {
            if (depth < kMaxListDepth) collectDumps(*it, out, depth + 1);
        } else if (it->is_string() && it.key() == kCertDumpMember) {
            out.push_back({&*it, dumpText(*it).size()});
        }
    }
}

// Cuts a dump to the whole lines of its text whose Base64 takes at most `cap` as written.
void cutDump(Json& value, std::size_t cap) {
    auto& text = value.get_ref<std::string&>();
    auto decoded = kv::Base64Decode(text);
    const std::size_t room = cap > 2 ? (cap - 2) / 4 * 3 : 0;  // the quotes, whole Base64 groups
    if (!decoded || room == 0) {
        text.clear();
        return;
    }
    const std::size_t end = decoded->rfind('\n', std::min(room, decoded->size()) - 1);
    decoded->resize(end == std::string::npos ? 0 : end + 1);
    text = kv::Base64Encode(*decoded);
}

}  // namespace

std::string FitReply(const Json& reply, std::size_t limit) {
    std::string text;
    try {
        text = dumpText(reply);
        if (text.size() <= limit || !reply.contains("content") || !reply["content"].is_object()) return text;
        logger::Debugf("The reply of {} bytes is cut to fit a frame\n", text.size());
        Json cut = reply;
        // The certificate dumps first: a client shows them, none needs them to answer.
        std::vector<List> dumps;
        collectDumps(cut["content"], dumps);
        if (!dumps.empty()) {
            const auto [sizes, dumpBytes] = sizesOf(dumps);
            const std::size_t excess = text.size() - limit;
            const std::size_t cap = fairShare(sizes, dumpBytes > excess ? dumpBytes - excess : 0);
            for (const auto& d : dumps)
                if (d.size > cap) cutDump(*d.value, cap);
            text = dumpText(cut);
        }
        // A few rounds: a text with many escapes writes longer than its length.
        for (int round = 0; round < 8 && text.size() > limit; ++round) {
            std::vector<List> lists;
            collectLists(cut["content"], lists);
            const auto [sizes, listBytes] = sizesOf(lists);
            const std::size_t fixed = text.size() - listBytes;
            if (fixed >= limit) break;
            const std::size_t cap = fairShare(sizes, limit - fixed);
            for (const auto& l : lists)
                if (l.size > cap) cutList(*l.value, l.size, cap);
            text = dumpText(cut);
        }
        if (text.size() <= limit) return text;
        cut.erase("content");
        return dumpText(cut);
    } catch (const std::exception& e) {
        logger::Errorf("Failed to write the state reply: {}\n", e.what());
        return !text.empty() && text.size() <= limit ? text : std::string("{}");
    }
}

std::string FitReplyText(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    auto reply = jsontext::Parse<Json>(text);
    if (!reply || !reply->is_object()) return text;
    return FitReply(*reply, limit);
}

void App::notify(Event event, State oldState, State newState) {
    std::vector<std::shared_ptr<Observer>> current;
    {
        std::shared_lock guard(observerLock_);
        current = observers_;
    }
    std::vector<std::jthread> tasks;
    // The observers' lines are those of the request that changed the state, if any (logger::RequestScope).
    const logger::RequestScope::Lines lines = logger::RequestScope::Current();
    for (auto& o : current) {
        tasks.emplace_back([this, o, event, oldState, newState, lines] {
            logger::RequestScope scope(lines);
            std::shared_lock guard(observerLock_);
            logger::Guarded("a state observer", [&] { o->onNotify(event, oldState, newState); });
        });
    }
    // the jthreads join here
}

void App::EnterState(State state) {
    std::lock_guard guard(stateLock_);
    if (state_ == state) return;
    State old = state_;
    state_ = state;
    notify(Event::StateUpdate, old, state);
    logger::Infof("App state is switched from {} to {}\n", old, state);
    content_.reset();
    if (isEndState(state)) clearTempProfiles();
}

void App::OnLoginEnded() {
    std::lock_guard guard(stateLock_);
    clearTempProfiles();
}

State App::CurrentState() const {
    std::lock_guard guard(stateLock_);
    return state_;
}

ContentPtr App::GetContent() const {
    std::lock_guard guard(stateLock_);
    return content_;
}

void App::OnStateHook(State, State newState) { EnterState(newState); }

void App::OnContentHook(ContentPtr content) {
    std::lock_guard guard(stateLock_);
    content_ = std::move(content);
}

StateHook App::MakeStateHook() {
    return [this](State oldState, State newState) { OnStateHook(oldState, newState); };
}
ContentHook App::MakeContentHook() {
    return [this](ContentPtr content) { OnContentHook(std::move(content)); };
}
LoginEndHook App::MakeLoginEndHook() {
    return [this] { OnLoginEnded(); };
}

bool App::DisableZorvik() const {
    std::lock_guard guard(ctxLock_);
    return disableZorvik_;
}

void App::SetDisableZorvik(bool disable) {
    logger::Debugf("Set disableZorvik per connection: {}\n", disable);
    std::lock_guard guard(ctxLock_);
    disableZorvik_ = disable;
}

std::optional<setting::Config> App::CurrentConfig() const {
    std::lock_guard guard(ctxLock_);
    return conf_;
}

void App::SetCurrentConfig(setting::Config config) {
    std::lock_guard guard(ctxLock_);
    conf_ = std::move(config);
}

std::string App::ClearTempVars(std::string_view request) {
    const nlohmann::json req = jsontext::Parse<nlohmann::json>(request).value_or(nlohmann::json());
    if (req.is_object() && req.contains("tempVars")) {
        const auto& vars = req["tempVars"];
        auto handle = [this](const nlohmann::json& v) {
            if (v.is_string() && v.get<std::string>() == "proxyAuthFailedCount" && neighbours_)
                neighbours_->ResetProxyAuthFailedCount();
        };
        if (vars.is_array()) {
            for (const auto& v : vars) handle(v);
        } else {
            handle(vars);
        }
    }
    return R"({"status":0})";
}

std::string EventName(int event) { return event == 0 ? "StateUpdate" : "Unknown event"; }

void App::AddObserver(std::shared_ptr<Observer> observer) {
    std::unique_lock guard(observerLock_);
    for (auto& o : observers_)
        if (o->equal(*observer)) return;
    observers_.push_back(std::move(observer));
}

void App::clearTempProfiles() {
    // The store's own list, not a list reply: a reply is cut to one frame and may leave one out.
    if (neighbours_) neighbours_->DeleteTemporaryProfiles();
}

}  // namespace kvapp
