#pragma once

#include <memory>
#include <optional>
#include <string>

namespace saldex::platform {

// Standard input read on one thread and stoppable from another, so that a front reading
// its calls from it can be joined at exit even while its parent keeps the pipe open.
class StdinReader {
public:
    StdinReader();
    ~StdinReader();
    StdinReader(const StdinReader&) = delete;
    StdinReader& operator=(const StdinReader&) = delete;

    // The next bytes as they arrive; none at the end of input, on a read error, or once
    // stop has been called.
    std::optional<std::string> read();
    // Ends a read in progress and every later one; false when a read in progress could
    // not be ended (wine cannot cancel a blocked read of a pipe).
    bool stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace saldex::platform
