#pragma once

namespace saldex::standin {

class ServiceStandin;

// The service's REST API under "/api/v1", configured by fixture()["rest"]:
//   "tokens": [..]                 bearer tokens accepted besides those the OAuth side issued
//   "pageSize": 30                 items per collection page
//   "omitTotalItems": false        pages without "totalItems"
//   "companies": [..]              company records, served as given (plus "@id")
//   "tunnels": [..]                tunnel records; "pass" is kept for the credentials, never served;
//                                  "remotePort" (default 0: the frp server picks) goes into its frpc-config,
//                                  "frpcConfig" (text) replaces that document as a whole
//   "forbiddenTunnels": [ids]      403 for the PATCH, credentials and frpc-config of these
//   "frp": {"serverAddr", "serverPort", "token", "defaultLocalPort"}
//                                  what frpc-config points the tunnel client at; the local port of a
//                                  tunnel without one is defaultLocalPort (4444)
//   "clientApplications": {slug: {"name", "minSupportedVersion", "recommendedVersion", "updateUrl",
//                                 "answer", "stallMs"}}
//                                  "updateStatus" follows from the version asked about, unless "answer" is
//                                  "update_required", "update_available", "none" (up to date), "error" (500)
//                                  or "stall" (no answer until switched, or for stallMs, default 30 s);
//                                  PUT /_standin/client-applications/<slug> {"answer": …|null} switches it
//   "responses": [{"method", "path", "query": {..}, "status", "body" | "json", "contentType", "headers",
//                                 "skip", "times"}]
//                                  canned answers that win over everything else (for odd answers in tests)
void addRestSide(ServiceStandin& s);

}  // namespace saldex::standin
