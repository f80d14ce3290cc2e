#pragma once

#include <condition_variable>
#include <iosfwd>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/shell.h"
#include "bridge/operations.h"

namespace saldex::bridge {

// The headless front: calls arrive as JSON lines ({"id":7,"method":"…","args":[…]}),
// each answered by one line ({"id":7,"result":…} or {"id":7,"error":"…"}); events go
// out as {"event":"…","payload":…}. Calls run concurrently on the service's workers, as
// the UI's do, and answer in any order.
class JsonLinesFront : public app::SerialShell {
public:
    // As much as the browser front takes in one request body.
    static constexpr size_t kMaxLine = 1 << 20;

    JsonLinesFront(const Operations& ops, std::ostream& out);
    ~JsonLinesFront() override;

    // Parses one request line and starts its call; never waits for a call to finish.
    void handleLine(const std::string& line);
    // Input as it arrives: each complete line is handled, the rest kept for the next bytes.
    // A line longer than kMaxLine is answered with one error line (id null) and skipped to
    // its newline without being kept, so no line can take more memory than that.
    void feed(std::string_view bytes);
    // The input has ended: a last line without its newline is handled too.
    void endOfInput();
    // Waits until no call runs.
    void waitIdle();

protected:
    void deliverEvent(const std::string& name, const json& payload) override;

private:
    // Writes one line; through dispatch, so that lines never interleave.
    void writeLine(const nlohmann::ordered_json& j);
    void answer(nlohmann::ordered_json line);

    const Operations& ops_;
    std::ostream& out_;
    // Refuses the line being read as too long; the rest of it up to its newline is dropped.
    void refuseLongLine();

    std::string partial_;   // input after the last newline
    bool skipping_ = false;  // the current line was too long and is being dropped
    std::mutex runMu_;
    std::condition_variable runCv_;
    size_t running_ = 0;
};

}  // namespace saldex::bridge
