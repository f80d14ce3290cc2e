/*
 * Answers the service's REST API under /api/v1 from the fixture's "rest" member: companies, POHODA
 * tunnels with their credentials and frpc configuration, and the update status of client
 * applications. addRestSide() copies the fixture into one RestState, which the handlers share and
 * which stays changed after a PATCH or a switched answer. A request under the API first tries the
 * canned answers, then the bearer check unless its route is public, then its own handler. Handlers
 * lock the state's mutex themselves, so helpers that lock it too must be called with it released.
 */
#include "standin/rest_side.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "standin/service_standin.h"

namespace saldex::standin {

namespace {

// Goes into the "@id" and "@context" values built with fmt. The route patterns and some contexts
// spell the same path out, so a change has to reach those too.
constexpr const char* kPrefix = "/api/v1";

// One instance is shared by all handlers through a shared_ptr. cannedUsed runs parallel to
// responses: entry i counts the requests that response i has matched, including those it let
// through.
struct RestState {
    ServiceStandin* standin = nullptr;
    std::mutex mu;  // guards everything below
    json cfg;
    json companies = json::array();
    json tunnels = json::array();
    json responses = json::array();
    std::vector<int> cannedUsed;
    // Wakes stalled client-application answers when their answer is switched.
    std::condition_variable switched;
};

void sendJson(httplib::Response& res, int status, const json& body,
              const std::string& type = "application/ld+json; charset=utf-8") {
    res.status = status;
    // Bytes that are not valid UTF-8 are replaced in the output; with the default handler dump()
    // would throw. Such bytes can come from the request, as in the 415 answer that repeats the
    // Content-Type.
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), type);
}

// The error shape of the service: Hydra's, with an RFC 7807 "detail".
void sendError(httplib::Response& res, int status, const std::string& detail) {
    const std::string title = "An error occurred";
    sendJson(res, status,
             {{"@context", "/api/v1/contexts/Error"},
              {"@type", "hydra:Error"},
              {"title", title},
              {"detail", detail},
              {"hydra:title", title},
              {"hydra:description", detail},
              {"status", status}},
             "application/problem+json; charset=utf-8");
}

// A 422 naming one property. Callers return right after it, so a request with several bad members
// reports the first one checked.
void sendViolation(httplib::Response& res, const std::string& property, const std::string& message) {
    std::string detail = property + ": " + message;
    sendJson(res, 422,
             {{"@context", "/api/v1/contexts/ConstraintViolationList"},
              {"@type", "ConstraintViolationList"},
              {"title", "An error occurred"},
              {"detail", detail},
              {"hydra:title", "An error occurred"},
              {"hydra:description", detail},
              {"violations", json::array({{{"propertyPath", property}, {"message", message}}})},
              {"status", 422}},
             "application/problem+json; charset=utf-8");
}

// A fixture answer for this request, if one matches and is not used up.
bool sendCanned(RestState& st, const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(st.mu);
    for (size_t i = 0; i < st.responses.size(); ++i) {
        const json& r = st.responses[i];
        if (r.value("method", "GET") != req.method || r.value("path", "") != req.path) continue;
        bool match = true;
        // Only the listed parameters are compared; a request may carry others and still match.
        if (r.contains("query")) {
            for (const auto& [k, v] : r["query"].items()) {
                match = match && req.has_param(k.c_str()) && req.get_param_value(k.c_str()) == v.get<std::string>();
            }
        }
        // Without a match the entry's counter stays as it is.
        if (!match) continue;
        // "skip": let that many matching requests through first; "times": then answer that often.
        int seen = st.cannedUsed[i]++;
        // With "skip" 1 and "times" 2, the counts 0, 1, 2, 3 mean: let through, answer, answer,
        // used up. Letting through or being used up moves on to the next entry, so several entries
        // for one path can play a sequence. Entries after the one that answers are not counted for
        // this request.
        int skip = r.value("skip", 0);
        if (seen < skip) continue;
        if (r.contains("times") && seen - skip >= r["times"].get<int>()) continue;
        res.status = r.value("status", 200);
        std::string body = r.contains("json") ? r["json"].dump() : r.value("body", "");
        std::string type =
            r.value("contentType", r.contains("json") ? "application/ld+json; charset=utf-8" : "text/plain");
        res.set_content(body, type);
        const json headers = r.value("headers", json::object());
        for (const auto& [k, v] : headers.items()) res.set_header(k.c_str(), v.get<std::string>());
        return true;
    }
    return false;
}

// The bearer check of every route but the client applications.
bool authorized(RestState& st, const httplib::Request& req, httplib::Response& res) {
    std::string auth = req.get_header_value("Authorization");
    if (auth.rfind("Bearer ", 0) != 0 || auth.size() == 7) {
        sendError(res, 401, "Chybí přístupový token.");
        return false;
    }
    std::string token = auth.substr(7);
    // Tokens issued by the OAuth side are asked for first, before st.mu is taken; the fixture's
    // fixed "tokens" are the second source.
    bool known = st.standin->acceptsAccessToken(token);
    if (!known) {
        std::lock_guard lk(st.mu);
        for (const auto& t : st.cfg.value("tokens", json::array())) known = known || t == token;
    }
    if (!known) sendError(res, 401, "Neplatný nebo prošlý přístupový token.");
    return known;
}

// The whole text must be a decimal number within int64_t. An empty string, a leading '+',
// surrounding spaces, trailing characters or an overflow give nullopt; a leading '-' is accepted.
std::optional<int64_t> parseInt(std::string_view s) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// The number after the last "/" of an IRI, as the service files it.
int64_t iriId(const json& iri) {
    if (!iri.is_string()) return 0;
    const auto& s = iri.get_ref<const std::string&>();
    auto slash = s.rfind('/');
    if (slash == std::string::npos) return 0;
    return parseInt(std::string_view(s).substr(slash + 1)).value_or(0);
}

// A missing id, or one written as a string, counts as 0.
int64_t idOf(const json& record) {
    const json& id = record.contains("id") ? record["id"] : json();
    return id.is_number_integer() ? id.get<int64_t>() : 0;
}

// Works on a copy, so the keys erased here remain in the stored tunnel for credentials() and
// frpcConfig().
json tunnelView(const json& t) {
    json out = t;
    // The stand-in's own keys: the password only the credentials give, and what shapes frpc-config.
    for (const char* key : {"pass", "remotePort", "frpcConfig"}) out.erase(key);
    out["@id"] = fmt::format("{}/pohoda-tunnels/{}", kPrefix, idOf(t));
    out["@type"] = "PohodaTunnel";
    return out;
}

json companyView(const json& c) {
    json out = c;
    out["@id"] = fmt::format("{}/companies/{}", kPrefix, idOf(c));
    out["@type"] = "Company";
    return out;
}

// One page of a collection, or a 400 for a page number that is not one.
void sendPage(RestState& st, const httplib::Request& req, httplib::Response& res, const std::string& iri,
              const std::string& type, const json& items) {
    int64_t page = 1;
    if (req.has_param("page")) {
        auto p = parseInt(req.get_param_value("page"));
        if (!p || *p < 1) return sendError(res, 400, "Číslo stránky musí být kladné celé číslo.");
        page = *p;
    }
    int64_t size = 30;
    bool omitTotal = false;
    {
        std::lock_guard lk(st.mu);
        // A configured size below 1 is raised to 1.
        size = std::max<int64_t>(1, st.cfg.value("pageSize", int64_t{30}));
        omitTotal = st.cfg.value("omitTotalItems", false);
    }
    json member = json::array();
    auto total = static_cast<int64_t>(items.size());
    // With 65 items and a size of 30, page 3 covers the indexes 60 to 64. A page past the end
    // gives an empty "member" with status 200, not an error.
    for (int64_t i = (page - 1) * size; i < std::min(total, page * size); ++i) member.push_back(items[i]);
    json body = {{"@context", fmt::format("{}/contexts/{}", kPrefix, type)},
                 {"@id", iri},
                 {"@type", "hydra:Collection"},
                 {"member", std::move(member)}};
    if (!omitTotal) body["totalItems"] = total;
    sendJson(res, 200, body);
}

// Reads st.cfg without locking; tunnelOf() calls it with st.mu held.
bool forbidden(RestState& st, int64_t id) {
    for (const auto& f : st.cfg.value("forbiddenTunnels", json::array())) {
        if (f == id) return true;
    }
    return false;
}

// Finds the tunnel of the path's ID, or answers 404/403; call with st.mu held.
json* tunnelOf(RestState& st, const httplib::Request& req, httplib::Response& res) {
    auto id = parseInt(req.matches[1].str());
    if (id && forbidden(st, *id)) {  // another user's tunnel
        sendError(res, 403, "Přístup k tomuto tunelu je odepřen.");
        return nullptr;
    }
    if (id) {
        for (auto& t : st.tunnels) {
            if (idOf(t) == *id) return &t;
        }
    }
    sendError(res, 404, "Tunel nebyl nalezen.");
    return nullptr;
}

void patchTunnel(RestState& st, const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(st.mu);
    json* t = tunnelOf(st, req, res);
    if (!t) return;
    std::string type = req.get_header_value("Content-Type");
    // Parameters such as "; charset=utf-8" are cut off before comparing. Without a ';' find gives
    // npos and the whole value is compared.
    if (type.substr(0, type.find(';')) != "application/merge-patch+json") {
        return sendError(res, 415,
                         fmt::format("The content-type \"{}\" is not supported. Supported MIME types are "
                                     "\"application/merge-patch+json\".",
                                     type));
    }
    json patch = json::parse(req.body, nullptr, false);
    if (patch.is_discarded() || !patch.is_object()) return sendError(res, 400, "Tělo požadavku není objekt JSON.");
    // Every check comes before the first write, so a refused patch leaves the tunnel unchanged
    // even when some of its members were valid.
    for (const char* key : {"username", "ico"}) {
        if (patch.contains(key) && !patch[key].is_string() && !patch[key].is_null()) {
            return sendViolation(res, key, "Hodnota musí být text.");
        }
    }
    // Unlike "username" and "ico", the password may not be null.
    if (patch.contains("pass") && !patch["pass"].is_string()) return sendViolation(res, "pass", "Heslo musí být text.");
    if (patch.contains("mserverLocalPort")) {
        const json& p = patch["mserverLocalPort"];
        if (!p.is_null() && (!p.is_number_integer() || p.get<int64_t>() < 1 || p.get<int64_t>() > 65535)) {
            return sendViolation(res, "mserverLocalPort", "Port musí být celé číslo od 1 do 65535.");
        }
    }
    // Merge patch: a member replaces the stored one, null removes it; read-only members are ignored.
    for (const char* key : {"username", "pass", "ico", "mserverLocalPort"}) {
        if (patch.contains(key)) (*t)[key] = patch[key];
    }
    // The answer goes through tunnelView(), so a changed password is not echoed.
    sendJson(res, 200, tunnelView(*t), "application/json; charset=utf-8");
}

void credentials(RestState& st, const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(st.mu);
    json* t = tunnelOf(st, req, res);
    if (!t) return;
    // A member that is missing, null or not a string becomes an empty string, so the three keys
    // are present in every successful answer.
    auto text = [&](const char* key) {
        return t->contains(key) && (*t)[key].is_string() ? (*t)[key].get<std::string>() : std::string();
    };
    sendJson(res, 200, {{"login", text("username")}, {"password", text("pass")}, {"ico", text("ico")}},
             "application/json; charset=utf-8");
}

// A TOML basic string; JSON's escapes are TOML's.
std::string tomlString(const std::string& s) { return json(s).dump(-1, ' ', true, json::error_handler_t::replace); }

void frpcConfig(RestState& st, const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(st.mu);
    json* t = tunnelOf(st, req, res);
    if (!t) return;
    // A document given in the fixture is sent word for word, and nothing from the "frp" settings
    // or the stored port is mixed in. This allows a test to serve any text as the configuration.
    if (t->contains("frpcConfig")) {
        res.status = 200;
        res.set_content((*t)["frpcConfig"].get<std::string>(), "application/toml; charset=utf-8");
        return;
    }
    json frp = st.cfg.value("frp", json::object());
    const json& stored = t->contains("mserverLocalPort") ? (*t)["mserverLocalPort"] : json();
    // A port set by PATCH wins. When it is missing or null, "defaultLocalPort" is used, then 4444.
    const int64_t port = stored.is_number_integer() ? stored.get<int64_t>() : frp.value("defaultLocalPort", 4444);
    std::string doc = fmt::format(
        "serverAddr = {}\n"
        "serverPort = {}\n"
        "auth.method = \"token\"\n"
        "auth.token = {}\n",
        tomlString(frp.value("serverAddr", "127.0.0.1")), frp.value("serverPort", frp.value("port", 7000)),
        tomlString(frp.value("token", "standin-frp-token")));
    // The transport switches the stand-in frp server was given (frp's defaults otherwise).
    if (frp.contains("tls")) doc += fmt::format("transport.tls.enable = {}\n", frp.value("tls", true));
    if (frp.contains("tcpMux")) doc += fmt::format("transport.tcpMux = {}\n", frp.value("tcpMux", true));
    doc += fmt::format(
        "\n"
        "[[proxies]]\n"
        "name = {}\n"
        "type = \"tcp\"\n"
        "localIP = \"127.0.0.1\"\n"
        "localPort = {}\n"
        "remotePort = {}\n",
        tomlString(fmt::format("pohoda-{}", idOf(*t))), port, t->value("remotePort", 0));
    res.status = 200;
    res.set_content(doc, "application/toml; charset=utf-8");
}

// "1.2.3" (optionally "v1.2.3", with a "-pre" or "+build" tail ignored) as numbers.
std::optional<std::vector<int64_t>> versionParts(std::string v) {
    if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.erase(0, 1);
    // With neither '-' nor '+' find_first_of gives npos and the text stays whole.
    v = v.substr(0, v.find_first_of("-+"));
    std::vector<int64_t> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = v.find('.', start);
        auto n = parseInt(std::string_view(v).substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        // One bad part rejects the whole version: "1..2", "1.x" and an empty string give nullopt.
        if (!n || *n < 0) return std::nullopt;
        parts.push_back(*n);
        // Trailing zeros are dropped below so that "1.2.0" and "1.2" compare equal; one part is
        // kept, so "0.0" becomes {0}. "v1.2.0-rc1" ends as {1, 2}, the same as its release.
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    while (parts.size() > 1 && parts.back() == 0) parts.pop_back();
    return parts;
}

// Vectors compare part by part as numbers, so 1.9 is below 1.10 and 1.2 is below 1.2.1. The
// minimum is checked first, because a version below both limits must give "update_required". A
// limit that cannot be parsed, such as an empty one, is skipped.
std::string updateStatus(const std::string& version, const std::string& min, const std::string& recommended) {
    auto have = versionParts(version);
    if (!have) return "unknown";
    auto lo = versionParts(min);
    auto rec = versionParts(recommended);
    if (lo && *have < *lo) return "update_required";
    if (rec && *have < *rec) return "update_available";
    return "up_to_date";
}

// The answer of an application: its "answer" when set, else the status its versions give.
void clientApplication(RestState& st, const httplib::Request& req, httplib::Response& res) {
    std::string slug = req.matches[1].str();
    std::optional<json> found;
    {
        std::unique_lock lk(st.mu);
        // Reads the configuration afresh at each call, so the wait below sees a switched answer.
        // It needs st.mu, which wait_for holds while it runs the predicate.
        auto current = [&]() -> std::optional<json> {
            const json apps = st.cfg.value("clientApplications", json::object());
            if (!apps.contains(slug) || !apps[slug].is_object()) return std::nullopt;
            return apps[slug];
        };
        auto stalled = [&] { return current().value_or(json::object()).value("answer", "") == "stall"; };
        if (stalled()) {
            // Held until the answer is switched or the stall's time is up; the agent gives up long before.
            int64_t ms = current()->value("stallMs", int64_t{30000});
            // The lock is released during the wait, so other requests and the switch itself can
            // proceed. The predicate keeps it waiting when the wake-up concerned another
            // application.
            st.switched.wait_for(lk, std::chrono::milliseconds(ms), [&] { return !stalled(); });
        }
        // Copied under the same lock after the wait, so the rest works on the switched answer
        // without holding the mutex.
        found = current();
    }
    if (!found) return sendError(res, 404, "Aplikace nebyla nalezena.");
    const json& app = *found;
    const std::string answer = app.value("answer", "");
    // "stall" is still set here when the time ran out without a switch.
    if (answer == "error" || answer == "stall") return sendError(res, 500, "Interní chyba serveru.");
    std::string min = app.value("minSupportedVersion", "");
    std::string rec = app.value("recommendedVersion", "");
    std::string status = updateStatus(req.get_param_value("version"), min, rec);
    // "none" hides an update that the versions would report, while the two update answers force
    // one whatever version was sent. Any other answer leaves the computed status.
    if (answer == "none") status = "up_to_date";
    if (answer == "update_required" || answer == "update_available") status = answer;
    sendJson(res, 200,
             {{"@context", fmt::format("{}/contexts/ClientApplication", kPrefix)},
              {"@id", fmt::format("{}/client-applications/{}", kPrefix, slug)},
              {"@type", "ClientApplication"},
              {"name", app.value("name", slug)},
              {"slug", slug},
              {"minSupportedVersion", min},
              {"recommendedVersion", rec},
              {"updateUrl", app.value("updateUrl", "")},
              {"updateStatus", status}},
             "application/json; charset=utf-8");
}

// Switches an application's answer while the stand-in runs: {"answer": ...}, null for the versions' status.
void switchClientApplication(RestState& st, const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("answer")) {
        return sendError(res, 400, "Očekává se objekt s položkou \"answer\".");
    }
    {
        std::lock_guard lk(st.mu);
        // Indexing creates missing members, so switching an application the fixture does not list
        // makes it known from then on.
        json& app = st.cfg["clientApplications"][req.matches[1].str()];
        if (!app.is_object()) app = json::object();
        // Erased, not stored as null: value("answer", "") falls back to its default for a missing
        // key but throws on a null one.
        if (body["answer"].is_null()) app.erase("answer");
        else app["answer"] = body["answer"];
    }
    // Wakes all waiting requests, since they share one condition variable; each checks its own
    // application again.
    st.switched.notify_all();
    res.status = 204;
}

// Either the company's own "accountingCore" says so, or a tunnel's "company" IRI ends in the
// company's id. The caller holds st.mu, as tunnels is the shared array.
bool hasTunnel(const json& company, const json& tunnels) {
    const json& core = company.contains("accountingCore") ? company["accountingCore"] : json();
    if (core.is_object() && core.value("tunnel", false) == true) return true;
    int64_t id = idOf(company);
    return std::any_of(tunnels.begin(), tunnels.end(),
                       [&](const json& t) { return t.contains("company") && iriId(t["company"]) == id; });
}

}  // namespace

void addRestSide(ServiceStandin& s) {
    auto st = std::make_shared<RestState>();
    st->standin = &s;
    st->cfg = s.fixture().value("rest", json::object());
    st->companies = st->cfg.value("companies", json::array());
    st->tunnels = st->cfg.value("tunnels", json::array());
    st->responses = st->cfg.value("responses", json::array());
    // One counter per response; sendCanned() indexes both with the same i.
    st->cannedUsed.assign(st->responses.size(), 0);

    using Handler = std::function<void(RestState&, const httplib::Request&, httplib::Response&)>;
    // Every route: canned answers first, then (unless public) the bearer check.
    auto route = [st](bool needsToken, Handler h) {
        return [st, needsToken, h](const httplib::Request& req, httplib::Response& res) {
            // Coming before the token check, a canned answer can also play a 401 or answer a
            // request that carries no token.
            if (sendCanned(*st, req, res)) return;
            if (needsToken && !authorized(*st, req, res)) return;
            h(*st, req, res);
        };
    };
    auto& srv = s.server();
    srv.Get("/api/v1/companies", route(true, [](RestState& st, const httplib::Request& req, httplib::Response& res) {
                std::vector<json> items;
                {
                    std::lock_guard lk(st.mu);
                    for (const auto& c : st.companies) items.push_back(companyView(c));
                    if (req.get_param_value("priorityConnectionType") == "pohoda_tunnel") {
                        // Moves the companies with a tunnel to the front and keeps the order
                        // within both groups. It runs before paging, so the priority holds across
                        // pages.
                        std::stable_partition(items.begin(), items.end(),
                                              [&](const json& c) { return hasTunnel(c, st.tunnels); });
                    }
                }
                sendPage(st, req, res, "/api/v1/companies", "Company", json(std::move(items)));
            }));
    srv.Get("/api/v1/pohoda-tunnels",
            route(true, [](RestState& st, const httplib::Request& req, httplib::Response& res) {
                json items = json::array();
                {
                    std::lock_guard lk(st.mu);
                    for (const auto& t : st.tunnels) items.push_back(tunnelView(t));
                }
                sendPage(st, req, res, "/api/v1/pohoda-tunnels", "PohodaTunnel", items);
            }));
    srv.Patch(R"(/api/v1/pohoda-tunnels/(-?\d+))", route(true, patchTunnel));
    srv.Get(R"(/api/v1/pohoda-tunnels/(-?\d+)/credentials)", route(true, credentials));
    srv.Get(R"(/api/v1/pohoda-tunnels/(-?\d+)/frpc-config)", route(true, frpcConfig));
    srv.Get(R"(/api/v1/client-applications/([^/]+))", route(false, clientApplication));
    // Registered without route(), so it needs no token and canned answers do not apply to it.
    srv.Put(R"(/_standin/client-applications/([^/]+))", [st](const httplib::Request& req, httplib::Response& res) {
        switchClientApplication(*st, req, res);
    });
    // Anything else under the API: canned answers, or the service's 404.
    auto notFound = route(true, [](RestState&, const httplib::Request&, httplib::Response& res) {
        sendError(res, 404, "Nenalezeno.");
    });
    // The server takes the first pattern that matches in order of registration, so these
    // catch-alls must stay after the specific routes. They ask for a token too: an unknown path
    // without one gives 401, not 404.
    srv.Get(R"(/api/v1/.*)", notFound);
    srv.Post(R"(/api/v1/.*)", notFound);
    srv.Patch(R"(/api/v1/.*)", notFound);
    srv.Put(R"(/api/v1/.*)", notFound);
    srv.Delete(R"(/api/v1/.*)", notFound);
}

}  // namespace saldex::standin
