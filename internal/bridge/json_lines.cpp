#include "bridge/json_lines.h"

#include <fmt/format.h>

#include <istream>
#include <ostream>

#include "core/json_depth.h"

namespace saldex::bridge {

namespace {
// Requests nest three levels (request, arguments, an argument object); anything far
// deeper is hostile and must be refused before it is parsed or echoed.
constexpr size_t kMaxRequestDepth = 32;
}  // namespace

JsonLinesFront::JsonLinesFront(const Operations& ops, std::ostream& out) : ops_(ops), out_(out) {}

JsonLinesFront::~JsonLinesFront() { waitIdle(); }

void JsonLinesFront::writeLine(const nlohmann::ordered_json& j) {
    std::string line = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::lock_guard lk(outMu_);
    out_ << line << '\n';
    out_.flush();
}

void JsonLinesFront::emit(const std::string& name, const json& payload) {
    writeLine(nlohmann::ordered_json{{"event", name}, {"payload", payload}});
}

void JsonLinesFront::handleLine(const std::string& line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    auto refuse = [&](const json& id, const std::string& why) {
        writeLine(nlohmann::ordered_json{{"id", id}, {"error", "neplatný požadavek: " + why}});
    };
    if (core::jsonNestingDepth(line) > kMaxRequestDepth) {
        return refuse(nullptr, fmt::format("JSON je vnořený hlouběji než {} úrovní", kMaxRequestDepth));
    }
    json req = json::parse(line, nullptr, false);
    json id = nullptr;
    if (req.is_object() && req.contains("id")) {
        id = req["id"];
        // The id comes back in the answer; only what a caller can match on is echoed.
        if (!id.is_number() && !id.is_string() && !id.is_null()) return refuse(nullptr, "„id\" musí být číslo nebo text");
    }
    if (req.is_discarded() || !req.is_object() || !req.contains("method") || !req["method"].is_string()) {
        return refuse(id, "očekávám JSON objekt s \"method\"");
    }
    std::string method = req["method"].get<std::string>();
    json args = req.contains("args") && !req["args"].is_null() ? req["args"] : json::array();

    {
        std::lock_guard lk(runMu_);
        ++running_;
    }
    ops_.dispatch(method, std::move(args), [this, id](core::Result<json> r) {
        if (r) {
            writeLine(nlohmann::ordered_json{{"id", id}, {"result", *r}});
        } else {
            writeLine(nlohmann::ordered_json{{"id", id}, {"error", r.error().text()}});
        }
        std::lock_guard lk(runMu_);
        --running_;
        runCv_.notify_all();
    });
}

void JsonLinesFront::serve(std::istream& in) {
    std::string line;
    while (std::getline(in, line)) handleLine(line);
}

void JsonLinesFront::waitIdle() {
    std::unique_lock lk(runMu_);
    runCv_.wait(lk, [&] { return running_ == 0; });
}

}  // namespace saldex::bridge
