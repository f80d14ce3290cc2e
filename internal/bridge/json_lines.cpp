#include "bridge/json_lines.h"

#include <istream>
#include <ostream>
#include <thread>

namespace saldex::bridge {

JsonLinesFront::JsonLinesFront(const Operations& ops, std::ostream& out, size_t maxConcurrent)
    : ops_(ops), out_(out), maxConcurrent_(maxConcurrent == 0 ? 1 : maxConcurrent) {}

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
    json req = json::parse(line, nullptr, false);
    json id = nullptr;
    if (req.is_object() && req.contains("id")) id = req["id"];
    if (req.is_discarded() || !req.is_object() || !req.contains("method") || !req["method"].is_string()) {
        writeLine(nlohmann::ordered_json{{"id", id}, {"error", "neplatný požadavek: očekávám JSON objekt s \"method\""}});
        return;
    }
    std::string method = req["method"].get<std::string>();
    json args = req.contains("args") && !req["args"].is_null() ? req["args"] : json::array();

    {
        std::unique_lock lk(runMu_);
        runCv_.wait(lk, [&] { return running_ < maxConcurrent_; });
        ++running_;
    }
    std::thread([this, id, method = std::move(method), args = std::move(args)] {
        auto r = ops_.call(method, args);
        if (r) {
            writeLine(nlohmann::ordered_json{{"id", id}, {"result", *r}});
        } else {
            writeLine(nlohmann::ordered_json{{"id", id}, {"error", r.error().text()}});
        }
        std::lock_guard lk(runMu_);
        --running_;
        runCv_.notify_all();
    }).detach();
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
