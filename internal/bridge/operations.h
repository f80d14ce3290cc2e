#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/service.h"
#include "core/error.h"

namespace saldex::bridge {

using nlohmann::json;

// The one table from the UI's operation names to Service methods, shared by
// every front (desktop shell, browser shell, command line).
class Operations {
public:
    using Handler = std::function<core::Result<json>(const json& args)>;
    struct Entry {
        Handler handler;
        // The name with each argument's name and shape, for people.
        std::string signature;
        enum class Runs {
            // May wait for the network or a program: the runtime's network lane.
            network,
            // Waits for neither (a switch-off, the settings, the keyring, a launched browser):
            // the local lane, so it never queues behind network calls.
            local,
            // Only reads memory: answered on the caller's thread.
            inline_,
        };
        Runs runs = Runs::network;
    };

    explicit Operations(std::shared_ptr<app::Service> service);

    // args is a JSON array of the operation's arguments in order.
    core::Result<json> call(const std::string& name, const json& args) const;
    // Runs the call and hands its result to done: at once on this thread for an inline
    // operation, else on its lane of the service's runtime (done then runs there). A call
    // the lane cannot take is answered at once with an error.
    void dispatch(const std::string& name, json args, std::function<void(core::Result<json>)> done) const;
    std::vector<std::string> names() const;
    // One line per operation: "startMserver <name: text>".
    std::vector<std::string> signatures() const;

private:
    std::shared_ptr<app::Service> service_;
    std::map<std::string, Entry> table_;
};

}  // namespace saldex::bridge
