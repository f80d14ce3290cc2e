#include <fmt/format.h>

#include "api/client.h"
#include "http/url.h"

namespace saldex::api {

Result<Page<Company>> Client::ListCompaniesPage(const Context& ctx, int64_t page) const {
    if (page < 1) page = 1;
    return fetchCollection<Company>(*this, ctx,
                                    fmt::format("/companies?page={}&priorityConnectionType=pohoda_tunnel", page));
}

Result<std::vector<Company>> Client::ListCompanies(const Context& ctx) const {
    return fetchAll<Company>(*this, ctx, "/companies");
}

Result<std::vector<PohodaTunnel>> Client::ListTunnels(const Context& ctx) const {
    return fetchAll<PohodaTunnel>(*this, ctx, "/pohoda-tunnels");
}

Result<PohodaTunnel> Client::PatchTunnel(const Context& ctx, int64_t tunnelID, const TunnelPatch& patch) const {
    auto req = newRequest(ctx, "PATCH", fmt::format("/pohoda-tunnels/{}", tunnelID), toJSON(patch).dump());
    if (!req) return std::unexpected(req.error());
    req->setHeader("Content-Type", "application/merge-patch+json");
    req->setHeader("Accept", "application/json");
    PohodaTunnel updated;
    if (auto r = doRequest(*req, updated); !r) return std::unexpected(r.error());
    return updated;
}

Result<TunnelCredentials> Client::GetTunnelCredentials(const Context& ctx, int64_t tunnelID) const {
    TunnelCredentials creds;
    if (auto r = getJSON(ctx, fmt::format("/pohoda-tunnels/{}/credentials", tunnelID), creds); !r) {
        return std::unexpected(r.error());
    }
    return creds;
}

Result<std::string> Client::FrpcConfig(const Context& ctx, int64_t tunnelID) const {
    auto req = newRequest(ctx, "GET", fmt::format("/pohoda-tunnels/{}/frpc-config", tunnelID));
    if (!req) return std::unexpected(req.error());
    req->setHeader("Accept", "application/toml, text/plain, */*");
    const Context within = limited(ctx);
    auto res = send(*req);
    if (!res) return std::unexpected(res.error());
    if (auto r = checkStatus(*res, within); !r) return std::unexpected(r.error());
    return std::move(res->body);
}

Result<ClientApplication> Client::GetClientApplication(const Context& ctx, std::string_view slug,
                                                       std::string_view version) const {
    Request req = request(ctx, "GET",
                          fmt::format("{}/client-applications/{}?version={}", base_, http::escapePathSegment(slug),
                                      http::escapeQueryComponent(version)));
    req.setHeader("Accept", "application/json");
    const Context within = limited(ctx);
    auto res = send(req);
    if (!res) return std::unexpected(res.error());
    if (auto r = checkStatus(*res, within); !r) return std::unexpected(r.error());
    auto app = decode::decodeJSON<ClientApplication>(res->body, within);
    if (auto e = within.err(); !app && e) return std::unexpected(*e);
    if (!app) {
        return std::unexpected(core::Error::wrap(fmt::format("neplatná odpověď (HTTP {}): ", res->status), app.error()));
    }
    return std::move(*app);
}

}  // namespace saldex::api
