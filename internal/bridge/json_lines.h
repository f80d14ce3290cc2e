#pragma once

#include <condition_variable>
#include <iosfwd>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "bridge/operations.h"

namespace saldex::bridge {

// The headless front: calls arrive as JSON lines ({"id":7,"method":"…","args":[…]}),
// each answered by one line ({"id":7,"result":…} or {"id":7,"error":"…"}); events go
// out as {"event":"…","payload":…}. Calls run concurrently on the service's workers, as
// the UI's do, and answer in any order.
class JsonLinesFront {
public:
    JsonLinesFront(const Operations& ops, std::ostream& out);
    ~JsonLinesFront();

    void emit(const std::string& name, const json& payload);
    // Parses one request line and starts its call; never waits for a call to finish.
    void handleLine(const std::string& line);
    // Handles lines until the stream ends; calls still running go on.
    void serve(std::istream& in);
    // Waits until no call runs.
    void waitIdle();

private:
    void writeLine(const nlohmann::ordered_json& j);

    const Operations& ops_;
    std::ostream& out_;
    std::mutex outMu_;
    std::mutex runMu_;
    std::condition_variable runCv_;
    size_t running_ = 0;
};

}  // namespace saldex::bridge
