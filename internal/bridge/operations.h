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

    explicit Operations(std::shared_ptr<app::Service> service);

    // args is a JSON array of the operation's arguments in order.
    core::Result<json> call(const std::string& name, const json& args) const;
    std::vector<std::string> names() const;

private:
    std::map<std::string, Handler> table_;
};

}  // namespace saldex::bridge
