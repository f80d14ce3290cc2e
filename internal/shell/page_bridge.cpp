/*
 * Parses a call the page posted, runs it on the operation table and passes the answer through the
 * shell's own dispatch before the callback sees it. The script overload wraps the other one,
 * turning a value into a resolve script and an error into a reject script.
 */
#include "shell/page_bridge.h"

namespace saldex::shell {

using nlohmann::json;

void servePageCall(const bridge::Operations& ops, std::string_view message, std::weak_ptr<app::Shell> shell,
                   std::function<void(long long id, const core::Result<json>& answer)> answered) {
    json call = json::parse(message, nullptr, false);
    // Malformed JSON parses to a discarded value instead of throwing, so it fails the object test
    // here and gets no answer.
    if (!call.is_object() || !call.contains("id") || !call["id"].is_number_integer() || !call.contains("method") ||
        !call["method"].is_string()) {
        return;
    }
    long long id = call["id"].get<long long>();
    json args = call.contains("args") ? call["args"] : json::array();
    ops.dispatch(call["method"].get<std::string>(), std::move(args),
                 [shell = std::move(shell), answered = std::move(answered), id](core::Result<json> result) {
                     // An operation may finish after the shell is gone; its answer is then
                     // dropped.
                     auto self = shell.lock();
                     if (!self) return;
                     self->dispatch([answered, id, result = std::move(result)] { answered(id, result); });
                 });
}

void servePageCall(const bridge::Operations& ops, std::string_view message, std::weak_ptr<app::Shell> shell,
                   std::function<void(const std::string& script)> run) {
    servePageCall(ops, message, std::move(shell), [run = std::move(run)](long long id, const core::Result<json>& answer) {
        run(answer ? resolveScript(id, *answer) : rejectScript(id, answer.error().text()));
    });
}

}  // namespace saldex::shell
