#include "bridge/request.h"

#include <fmt/format.h>

#include "core/json_depth.h"

namespace saldex::bridge {

namespace {
// Requests nest three levels (request, arguments, an argument object); anything far
// deeper is hostile and must be refused before it is parsed or echoed.
constexpr size_t kMaxRequestDepth = 32;
}  // namespace

std::expected<Request, BadRequest> parseRequest(std::string_view text) {
    using nlohmann::json;
    auto refuse = [](const json& id, const std::string& why) {
        return std::unexpected(BadRequest{id, "neplatný požadavek: " + why});
    };
    if (core::jsonNestingDepth(text) > kMaxRequestDepth) {
        return refuse(nullptr, fmt::format("JSON je vnořený hlouběji než {} úrovní", kMaxRequestDepth));
    }
    json req = json::parse(text, nullptr, false);
    json id = nullptr;
    if (req.is_object() && req.contains("id")) {
        id = req["id"];
        // The id comes back in the answer; only what a caller can match on is echoed.
        if (!id.is_number() && !id.is_string() && !id.is_null())
            return refuse(nullptr, "„id\" musí být číslo nebo text");
    }
    if (req.is_discarded() || !req.is_object() || !req.contains("method") || !req["method"].is_string()) {
        return refuse(id, "očekávám JSON objekt s \"method\"");
    }
    json args = req.contains("args") && !req["args"].is_null() ? req["args"] : json::array();
    return Request{std::move(id), req["method"].get<std::string>(), std::move(args)};
}

}  // namespace saldex::bridge
