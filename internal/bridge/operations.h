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
    };

    explicit Operations(std::shared_ptr<app::Service> service);

    // args is a JSON array of the operation's arguments in order.
    core::Result<json> call(const std::string& name, const json& args) const;
    std::vector<std::string> names() const;
    // One line per operation: "startMserver <name: text>".
    std::vector<std::string> signatures() const;

private:
    std::map<std::string, Entry> table_;
};

}  // namespace saldex::bridge
