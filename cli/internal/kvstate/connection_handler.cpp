#include <fmt/format.h>

#include "cli/internal/client/terminal.h"
#include "cli/internal/kvstate/common.h"
#include "cli/internal/kvstate/handlers.h"
#include "common/kv/process.h"

namespace kvstate::detail {
namespace {

using constants::State;

void runPostScripts(const models::Json& option) {
    bool should = false;
    std::vector<std::string> scripts;
    std::string err;
    if (!option.is_object() && !option.is_null())
        err = fmt::format("cannot decode a {} as a record", option.type_name());
    if (err.empty()) {
        const models::Json* s = Member(option, "shouldRunPostScripts");
        if (s && !s->is_null()) {
            if (s->is_boolean())
                should = s->get<bool>();
            else
                err = "cannot decode member \"shouldRunPostScripts\": not a boolean";
        }
    }
    if (err.empty()) {
        const models::Json* l = Member(option, "scripts");
        if (l && !l->is_null()) {
            if (!l->is_array()) err = "cannot decode member \"scripts\": not a list";
            for (const auto& e : l->is_array() ? *l : models::Json::array()) {
                if (!e.is_string()) {
                    err = "cannot decode member \"scripts\": not a list of texts";
                    break;
                }
                scripts.push_back(e.get<std::string>());
            }
        }
    }
    if (!err.empty()) {
        client::Print(fmt::format("Failed to unmarshal post-connection scripts option: {}\n", err));
        return;
    }
    if (!should) return;
    client::Print("Executing post-connection scripts...\n");
    for (const auto& script : scripts) {
        auto out = kv::Run({"/bin/bash", "-c", script});
        if (!out)
            client::Print(
                fmt::format("[Error] Failed to execute script [{}]: {}", script, out.error().message));
        else if (out->exitStatus != 0)
            client::Print(fmt::format("[Error] Failed to execute script [{}]: {}", script, out->err));
    }
    client::Print("Execution of post-connection scripts is done.\n");
}

class ConnectionHandler : public SetHandler {
  public:
    ConnectionHandler()
        : SetHandler("connectionHandler",
                     {State::CONNECTING, State::DISCONNECTING, State::CONNECTED, State::DISCONNECTED}) {}

    Step handle(const models::KvResponse& r, Dispatcher& d) const override {
        switch (static_cast<State>(d.state)) {
            case State::CONNECTED:
                return connected(r);
            case State::DISCONNECTED:
                return disconnected(r);
            default:
                PollWait();
                return Step::Send(NewAction(constants::Message::QueryStateRequest));
        }
    }

  private:
    static Step connected(const models::KvResponse& r) {
        models::Json j = ParseContent(r.content);
        if (const models::Json* opt = Member(j, "postScriptOption")) runPostScripts(*opt);
        const models::Json* c = Member(j, "connection");
        kv::Result<models::Connection> conn =
            c ? models::DecodeConnection(*c) : kv::Fail("the content has no member \"connection\"");
        if (!conn) {
            client::Print(r.content + "\n");
            PrintError(conn.error().message);
            return Step::End();
        }
        client::Print(conn->Print() + "Connected!!!\n");
        return Step::End();
    }

    static Step disconnected(const models::KvResponse& r) {
        if (!r.content.empty() && r.content != "null") {
            ShowMessageLine(r.content);
            models::Json j = ParseContent(r.content);
            if (const models::Json* s = Member(j, "showCustomMessage")) {
                if (s->is_number_integer() && s->get<std::int64_t>() != 0)
                    client::Print(
                        "EPC checking failed, please contact administrator for more information.\n");
            }
            if (const models::Json* u = Member(j, "samlLogoutURL")) {
                if (u->is_string()) OpenEncodedURL(u->get<std::string>());
            }
        }
        client::Print("Disconnected\n");
        return Step::Send(NewAction(constants::Message::QueryStateRequest));
    }
};

}  // namespace

std::unique_ptr<StateHandler> NewConnectionHandler() {
    return std::make_unique<ConnectionHandler>();
}

}  // namespace kvstate::detail
