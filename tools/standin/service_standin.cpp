#include "standin/service_standin.h"

#include "standin/oauth_side.h"
#include "standin/rest_side.h"

namespace saldex::standin {

ServiceStandin::ServiceStandin(json fixture) : fixture_(std::move(fixture)) {
    // Logged before the answer is written (a logger runs after it): a client that has its
    // answer must find its request in the log.
    server_.set_post_routing_handler([this](const httplib::Request& req, const httplib::Response& res) {
        if (req.path.rfind("/_standin/", 0) == 0) return;
        LoggedRequest r{req.method, req.path, {}, {}, req.body, res.status};
        for (const auto& [k, v] : req.params) r.query[k] = v;
        for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
        std::lock_guard lk(logMu_);
        log_.push_back(std::move(r));
    });
    // The request log over HTTP, for tests and demos that run the stand-in as a process.
    server_.Get("/_standin/log", [this](const httplib::Request&, httplib::Response& res) {
        json out = json::array();
        for (const auto& r : requests()) {
            json headers = json::object();
            for (const auto& [k, v] : r.headers) headers[k] = v;
            out.push_back({{"method", r.method}, {"path", r.path}, {"query", r.query}, {"headers", headers},
                           {"body", r.body}, {"status", r.status}});
        }
        res.set_content(out.dump(2, ' ', false, json::error_handler_t::replace), "application/json");
    });
    server_.Delete("/_standin/log", [this](const httplib::Request&, httplib::Response& res) {
        clearRequests();
        res.status = 204;
    });
    addOauthSide(*this);
    addRestSide(*this);
}

ServiceStandin::~ServiceStandin() { stop(); }

int ServiceStandin::start(int port) {
    port_ = serving_.start(server_, port);
    return port_;
}

void ServiceStandin::stop() { serving_.stop(); }

std::string ServiceStandin::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<LoggedRequest> ServiceStandin::requests() const {
    std::lock_guard lk(logMu_);
    return log_;
}

void ServiceStandin::addAccessToken(const std::string& token,
                                    std::optional<std::chrono::steady_clock::time_point> expires) {
    std::lock_guard lk(tokensMu_);
    accessTokens_[token] = expires;
}

bool ServiceStandin::acceptsAccessToken(const std::string& token) const {
    std::lock_guard lk(tokensMu_);
    auto it = accessTokens_.find(token);
    return it != accessTokens_.end() && (!it->second || std::chrono::steady_clock::now() < *it->second);
}

void ServiceStandin::clearRequests() {
    std::lock_guard lk(logMu_);
    log_.clear();
}

}  // namespace saldex::standin
