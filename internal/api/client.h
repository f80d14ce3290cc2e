#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/decode.h"
#include "api/records.h"
#include "api/service_url.h"
#include "core/context.h"
#include "core/error.h"
#include "http/client.h"

namespace saldex::api {

using core::Context;
using core::Result;

// Gives the bearer token for one request.
using TokenProvider = std::function<Result<std::string>(const Context& ctx)>;

// One HTTP request to the service, ready to send; it ends with its context.
struct Request : http::Request {
    Context ctx = Context::background();
};

using Response = http::Response;

// The client of the service's REST API. Holds nothing that changes after create,
// so any number of threads may use one.
class Client {
public:
    // What the HTTP client allows one request; tests shorten them.
    struct Limits {
        std::chrono::milliseconds timeout = std::chrono::seconds(30);  // whole request, redirects and body included
        size_t maxBody = http::kMaxBodyBytes;
    };

    static std::shared_ptr<const Client> create(std::string base, TokenProvider token);
    static std::shared_ptr<const Client> create(std::string base, TokenProvider token, Limits limits);

    const std::string& base() const { return base_; }

    // Core.
    Result<Request> newRequest(const Context& ctx, std::string method, std::string_view path,
                               std::optional<std::string> body = std::nullopt) const;
    // Sends the request and reads the whole body; only transport failures are errors here.
    Result<Response> send(const Request& req) const;
    // Sends; an error status becomes apiError, and the body is decoded into target.
    template <class T>
    Result<void> doRequest(const Request& req, T& target) const;
    template <class T>
    Result<void> getJson(const Context& ctx, std::string_view path, T& target) const;

    // Resources.
    Result<Page<Company>> listCompaniesPage(const Context& ctx, int64_t page) const;
    Result<std::vector<Company>> listCompanies(const Context& ctx) const;
    Result<std::vector<PohodaTunnel>> listTunnels(const Context& ctx) const;
    Result<PohodaTunnel> patchTunnel(const Context& ctx, int64_t tunnelId, const TunnelPatch& patch) const;
    Result<TunnelCredentials> getTunnelCredentials(const Context& ctx, int64_t tunnelId) const;
    Result<std::string> frpcConfig(const Context& ctx, int64_t tunnelId) const;
    // Needs no sign-in: the update check runs before it.
    Result<ClientApplication> getClientApplication(const Context& ctx, std::string_view slug,
                                                   std::string_view version) const;

private:
    Client(std::string base, TokenProvider token, Limits limits);
    // A request with the client's limits, without credentials.
    Request request(const Context& ctx, std::string method, std::string url) const;
    // The caller's context cut to the client's time limit: reading and decoding an answer share it.
    Context limited(const Context& ctx) const;
    Result<void> checkStatus(const Response& r, const Context& ctx) const;

    std::string base_;
    TokenProvider token_;
    Limits limits_;
};

// The error of an error status: the service's own explanation when it gives one,
// if its body decodes before the context ends.
core::Error apiError(int status, std::string_view body, const Context& ctx = Context::background());

// "neplatná odpověď API (HTTP <status>): " followed by the cause's text.
core::Error invalidAnswer(int status, const core::Error& cause);

template <class T>
Result<void> Client::doRequest(const Request& req, T& target) const {
    const Context within = limited(req.ctx);
    auto res = send(req);
    if (!res) return core::fail(res.error());
    if (auto r = checkStatus(*res, within); !r) return r;
    auto decoded = decode::decodeJson<T>(res->body, within);
    if (auto e = within.err(); !decoded && e) return core::fail(*e);
    if (!decoded) return core::fail(invalidAnswer(res->status, decoded.error()));
    target = std::move(*decoded);
    return {};
}

template <class T>
Result<void> Client::getJson(const Context& ctx, std::string_view path, T& target) const {
    auto req = newRequest(ctx, "GET", path);
    if (!req) return core::fail(req.error());
    req->setHeader("Accept", "application/json");
    return doRequest(*req, target);
}

// One page of a collection, for any item type.
template <class T>
Result<Page<T>> fetchCollection(const Client& c, const Context& ctx, std::string_view path) {
    auto req = c.newRequest(ctx, "GET", path);
    if (!req) return core::fail(req.error());
    req->setHeader("Accept", "application/ld+json");
    Page<T> page;
    if (auto r = c.doRequest(*req, page); !r) return core::fail(r.error());
    return page;
}

// Every item of a collection, page after page, until an empty page or "totalItems".
template <class T>
Result<std::vector<T>> fetchAll(const Client& c, const Context& ctx, std::string_view path) {
    const char* sep = path.find('?') != std::string_view::npos ? "&" : "?";
    std::vector<T> all;
    for (int64_t page = 1;; ++page) {
        auto got = fetchCollection<T>(c, ctx, fmt::format("{}{}page={}", path, sep, page));
        if (!got) return core::fail(got.error());
        bool empty = got->items.empty();
        for (auto& item : got->items) all.push_back(std::move(item));
        if (empty || static_cast<int64_t>(all.size()) >= got->total) return all;
    }
}

}  // namespace saldex::api
