#include "api/client.h"

#include <fmt/format.h>

#include "core/strings.h"
#include "http/url.h"

namespace saldex::api {

Client::Client(std::string base, TokenProvider token, Limits limits)
    : base_(std::move(base)), token_(std::move(token)), limits_(limits) {
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

std::shared_ptr<const Client> Client::create(std::string base, TokenProvider token) {
    return create(std::move(base), std::move(token), Limits{});
}

std::shared_ptr<const Client> Client::create(std::string base, TokenProvider token, Limits limits) {
    return std::shared_ptr<const Client>(new Client(std::move(base), std::move(token), limits));
}

Request Client::request(const Context& ctx, std::string method, std::string url) const {
    Request req;
    req.ctx = ctx;
    req.method = std::move(method);
    req.url = std::move(url);
    req.timeout = limits_.timeout;
    req.maxBody = limits_.maxBody;
    req.acceptCompressed = true;
    return req;
}

Result<Request> Client::newRequest(const Context& ctx, std::string method, std::string_view path,
                                   std::optional<std::string> body) const {
    auto token = token_(ctx);
    if (!token) return core::fail(token.error());
    Request req = request(ctx, std::move(method), base_ + std::string(path));
    if (!http::parseUrl(req.url)) return core::fail(fmt::format("neplatná adresa „{}\"", req.url), core::ErrorKind::InvalidInput);
    req.body = std::move(body);
    req.setHeader("Authorization", "Bearer " + *token);
    return req;
}

Result<Response> Client::send(const Request& req) const {
    if (auto ok = checkServiceUrl(req.url); !ok) return core::fail(ok.error());
    return http::send(req.ctx, req);
}

Context Client::limited(const Context& ctx) const { return Context::withTimeout(ctx, limits_.timeout); }

Result<void> Client::checkStatus(const Response& r, const Context& ctx) const {
    if (r.status >= 400) return core::fail(apiError(r.status, r.body, ctx));
    return {};
}

core::Error apiError(int status, std::string_view body, const Context& ctx) {
    ErrorBody eb;
    if (auto decoded = decode::decodeJson<ErrorBody>(body, ctx)) eb = std::move(*decoded);
    const auto kind = http::kindOfStatus(status);
    for (const std::string* text : {&eb.detail, &eb.hydraDescription, &eb.message, &eb.title}) {
        if (!core::trimSpace(*text).empty()) return core::Error(fmt::format("API chyba (HTTP {}): {}", status, *text), kind);
    }
    return core::Error(fmt::format("API chyba (HTTP {})", status), kind);
}

core::Error invalidAnswer(int status, const core::Error& cause) {
    return core::Error::wrap(fmt::format("neplatná odpověď API (HTTP {}): ", status), cause);
}

}  // namespace saldex::api
