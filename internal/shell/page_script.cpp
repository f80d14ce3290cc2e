/*
 * Builds the scripts that call the page's bridge object, and checks the view state a page hands
 * over. Values enter a script as JSON text, so quotes inside them stay escaped.
 */
#include "shell/page_script.h"

#include <fmt/format.h>

namespace saldex::shell {

using nlohmann::json;

// Invalid UTF-8 is replaced rather than thrown on, and indent -1 keeps the text on one line, which
// jsonLine relies on.
std::string jsonText(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string jsonLine(const json& value) { return jsonText(value) + "\n"; }

std::string resolveScript(long long id, const json& result) {
    return fmt::format("window.__saldexBridge?.resolve({}, {})", id, jsonText(result));
}

std::string rejectScript(long long id, const std::string& error) {
    return fmt::format("window.__saldexBridge?.reject({}, {})", id, jsonText(error));
}

std::string eventScript(const std::string& name, const json& payload) {
    return fmt::format("window.__saldexBridge?.emit({}, {})", json(name).dump(), jsonText(payload));
}

std::optional<std::string> scriptForLine(const json& line) {
    if (!line.is_object()) return std::nullopt;
    // Tested first, so a line with both an event and an id is emitted as an event.
    if (line.contains("event") && line["event"].is_string()) {
        return eventScript(line["event"].get<std::string>(), line.value("payload", json()));
    }
    if (!line.contains("id") || !line["id"].is_number_integer()) return std::nullopt;
    long long id = line["id"].get<long long>();
    // Presence decides, not the value: a null result still resolves, and a result wins over an
    // error.
    if (line.contains("result")) return resolveScript(id, line["result"]);
    if (line.contains("error") && line["error"].is_string()) return rejectScript(id, line["error"].get<std::string>());
    return std::nullopt;
}

std::optional<std::string> handedOverViewState(std::string_view text) {
    json parsed = json::parse(text, nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    // Written anew from the parsed object, so keys come out sorted and spacing is gone.
    return jsonText(parsed);
}

std::optional<std::string> handedOverViewStateFromValue(std::string_view valueJson) {
    json value = json::parse(valueJson, nullptr, false);
    if (!value.is_string()) return std::nullopt;
    return handedOverViewState(value.get<std::string>());
}

// The state is pasted in as code, so it must already be JSON text.
std::string restoreViewStateScript(const std::string& state) { return "window.__saldexViewState = " + state + ";"; }

}  // namespace saldex::shell
