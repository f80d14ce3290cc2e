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

std::optional<std::string> handedOverViewState(std::string_view text) {
    json parsed = json::parse(text, nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    return jsText(parsed);
}

std::optional<std::string> handedOverViewStateFromValue(std::string_view valueJson) {
    json value = json::parse(valueJson, nullptr, false);
    if (!value.is_string()) return std::nullopt;
    return handedOverViewState(value.get<std::string>());
}

std::string restoreViewStateScript(const std::string& state) { return "window.__saldexViewState = " + state + ";"; }

}  // namespace saldex::shell
