#include "bridge/json_lines.h"

#include <fmt/format.h>

#include <ostream>

#include "bridge/request.h"

namespace saldex::bridge {

JsonLinesFront::JsonLinesFront(const Operations& ops, std::ostream& out) : ops_(ops), out_(out) {}

JsonLinesFront::~JsonLinesFront() { waitIdle(); }

void JsonLinesFront::writeLine(const nlohmann::ordered_json& j) {
    out_ << j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
    out_.flush();
}

void JsonLinesFront::answer(nlohmann::ordered_json line) {
    dispatch([this, line = std::move(line)] { writeLine(line); });
}

void JsonLinesFront::deliverEvent(const std::string& name, const json& payload) {
    writeLine(nlohmann::ordered_json{{"event", name}, {"payload", payload}});
}

void JsonLinesFront::handleLine(const std::string& line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    auto req = parseRequest(line);
    if (!req) return answer(nlohmann::ordered_json{{"id", req.error().id}, {"error", req.error().text}});
    json id = req->id;
    {
        std::lock_guard lk(runMu_);
        ++running_;
    }
    ops_.dispatch(req->method, std::move(req->args), [this, id](core::Result<json> r) {
        if (r) {
            answer(nlohmann::ordered_json{{"id", id}, {"result", *r}});
        } else {
            answer(nlohmann::ordered_json{{"id", id}, {"error", r.error().text()}});
        }
        std::lock_guard lk(runMu_);
        --running_;
        runCv_.notify_all();
    });
}
void JsonLinesFront::refuseLongLine() {
    skipping_ = true;
    std::string().swap(partial_);
    answer(nlohmann::ordered_json{
        {"id", nullptr}, {"error", fmt::format("Požadavek je příliš velký (nejvýš {} bajtů).", kMaxLine)}});
}

void JsonLinesFront::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        auto nl = bytes.find('\n');
        std::string_view piece = bytes.substr(0, nl);
        if (!skipping_) {
            if (partial_.size() + piece.size() > kMaxLine) {
                refuseLongLine();
            } else {
                partial_.append(piece);
            }
        }
        if (nl == std::string_view::npos) break;
        if (!skipping_) handleLine(partial_);
        partial_.clear();
        skipping_ = false;
        bytes.remove_prefix(nl + 1);
    }
}

void JsonLinesFront::endOfInput() {
    if (!skipping_ && !partial_.empty()) handleLine(partial_);
    partial_.clear();
    skipping_ = false;
}

void JsonLinesFront::waitIdle() {
    std::unique_lock lk(runMu_);
    runCv_.wait(lk, [&] { return running_ == 0; });
}

}  // namespace saldex::bridge
