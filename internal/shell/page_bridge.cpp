#include "shell/page_bridge.h"

#include <fmt/format.h>

namespace saldex::shell {

using nlohmann::json;

namespace {

std::string jsText(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string answerScript(long long id, const core::Result<json>& result) {
    if (result) return fmt::format("window.__saldexBridge?.resolve({}, {})", id, jsText(*result));
    return fmt::format("window.__saldexBridge?.reject({}, {})", id, jsText(result.error().text()));
}

}  // namespace

void servePageCall(const bridge::Operations& ops, std::string_view message, std::weak_ptr<app::Shell> shell,
                   std::function<void(const std::string& script)> run) {
    json call = json::parse(message, nullptr, false);
    if (!call.is_object() || !call.contains("id") || !call["id"].is_number_integer() || !call.contains("method") ||
        !call["method"].is_string()) {
        return;
    }
    long long id = call["id"].get<long long>();
    json args = call.contains("args") ? call["args"] : json::array();
    ops.dispatch(call["method"].get<std::string>(), std::move(args),
                 [shell = std::move(shell), run = std::move(run), id](core::Result<json> result) {
                     auto self = shell.lock();
                     if (!self) return;
                     self->dispatch([run, script = answerScript(id, result)] { run(script); });
                 });
}

std::string eventScript(const std::string& name, const json& payload) {
    return fmt::format("window.__saldexBridge?.emit({}, {})", json(name).dump(), jsText(payload));
}

}  // namespace saldex::shell
