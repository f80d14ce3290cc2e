#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace saldex::bridge {

// One call as a front receives it: {"id": …, "method": "…", "args": […]}; the id is
// optional and only the JSON-lines front echoes it.
struct Request {
    nlohmann::json id;
    std::string method;
    nlohmann::json args;
};

// Why a request was refused, with the id when one could be read (null otherwise).
struct BadRequest {
    nlohmann::json id;
    std::string text;
};

std::expected<Request, BadRequest> parseRequest(std::string_view text);

}  // namespace saldex::bridge
