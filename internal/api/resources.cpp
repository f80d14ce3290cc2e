/*
 * Client's calls for companies, tunnels and client applications. Each builds a path or URL from
 * its arguments and hands back either the decoded answer or the error of the step that failed. The
 * lists and the credentials rely on shared fetch helpers, while frpcConfig and
 * getClientApplication send the request and check the status themselves.
 */
#include <fmt/format.h>

#include "api/client.h"
#include "http/url.h"

namespace saldex::api {

Result<Page<Company>> Client::listCompaniesPage(const Context& ctx, int64_t page) const {
    // Pages count from 1, so 0 or -3 asks for page 1.
    if (page < 1) page = 1;
    return fetchCollection<Company>(*this, ctx,
                                    fmt::format("/companies?page={}&priorityConnectionType=pohoda_tunnel", page));
}

Result<std::vector<Company>> Client::listCompanies(const Context& ctx) const {
    // Unlike the paged call, this one sends no priorityConnectionType.
    return fetchAll<Company>(*this, ctx, "/companies");
}

Result<std::vector<PohodaTunnel>> Client::listTunnels(const Context& ctx) const {
    return fetchAll<PohodaTunnel>(*this, ctx, "/pohoda-tunnels");
}

Result<PohodaTunnel> Client::patchTunnel(const Context& ctx, int64_t tunnelId, const TunnelPatch& patch) const {
    // In a merge patch an absent member means "leave unchanged" and null means "remove". toJson
    // writes no nulls, so a patch can set a value but not remove one. The strings must be valid
    // UTF-8, or dump() throws.
    auto req = newRequest(ctx, "PATCH", fmt::format("/pohoda-tunnels/{}", tunnelId), toJson(patch).dump());
    if (!req) return core::fail(req.error());
    req->setHeader("Content-Type", "application/merge-patch+json");
    req->setHeader("Accept", "application/json");
    PohodaTunnel updated;
    if (auto r = doRequest(*req, updated); !r) return core::fail(r.error());
    return updated;
}

Result<TunnelCredentials> Client::getTunnelCredentials(const Context& ctx, int64_t tunnelId) const {
    TunnelCredentials creds;
    if (auto r = getJson(ctx, fmt::format("/pohoda-tunnels/{}/credentials", tunnelId), creds); !r) {
        return core::fail(r.error());
    }
    return creds;
}

Result<std::string> Client::frpcConfig(const Context& ctx, int64_t tunnelId) const {
    auto req = newRequest(ctx, "GET", fmt::format("/pohoda-tunnels/{}/frpc-config", tunnelId));
    if (!req) return core::fail(req.error());
    req->setHeader("Accept", "application/toml, text/plain, */*");
    const Context within = limited(ctx);
    auto res = send(*req);
    if (!res) return core::fail(res.error());
    if (auto r = checkStatus(*res, within); !r) return core::fail(r.error());
    // The body is returned as raw text, not parsed. The move is explicit because a member of a
    // local is not moved implicitly on return.
    return std::move(res->body);
}

Result<ClientApplication> Client::getClientApplication(const Context& ctx, std::string_view slug,
                                                       std::string_view version) const {
    // Slug and version are escaped separately, because different characters are special in a path
    // segment and in a query value.
    Request req = request(ctx, "GET",
                          fmt::format("{}/client-applications/{}?version={}", base_, http::escapePathSegment(slug),
                                      http::escapeQueryComponent(version)));
    req.setHeader("Accept", "application/json");
    // The status check, the decoding and the err() test below share this context; testing ctx
    // instead could miss the end that stopped the parse.
    const Context within = limited(ctx);
    auto res = send(req);
    if (!res) return core::fail(res.error());
    if (auto r = checkStatus(*res, within); !r) return core::fail(r.error());
    auto app = decode::decodeJson<ClientApplication>(res->body, within);
    // When decoding failed and the context has ended, its own error is returned unwrapped, so it
    // is not reported as an invalid answer. A record that decoded in full is kept even if the
    // context has ended since.
    if (auto e = within.err(); !app && e) return core::fail(*e);
    if (!app) {
        return core::fail(core::Error::wrap(fmt::format("neplatná odpověď (HTTP {}): ", res->status), app.error()));
    }
    return std::move(*app);
}

}  // namespace saldex::api
