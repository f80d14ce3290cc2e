/*
 * Runs an HTTP or HTTPS server on the loopback address that plays the service for tests. The
 * constructor sets up everything: the server, the Date and logging handlers, the log routes and
 * then the routes of both sides; start() only begins to serve them. A request passes the
 * pre-routing handler, its route and then the post-routing handler, which records it. Handlers run
 * on the server's threads while a test reads the log or adds tokens, so the log and the token
 * table each have a mutex.
 */
#include "standin/service_standin.h"

#include <fmt/chrono.h>
#include <openssl/pem.h>

#include "standin/test_certs.h"

#include "standin/oauth_side.h"
#include "standin/rest_side.h"

namespace saldex::standin {

namespace {

// An https server with a fresh certificate for the names, signed by a fresh CA whose PEM goes to caPem.
std::unique_ptr<httplib::Server> tlsServer(const json& names, std::string& caPem) {
    auto ca = makeCa("Stand-in service CA");
    auto leaf = makeCertificate(names.get<std::vector<std::string>>(), &ca);
    caPem = ca.cert;
    // The memory BIOs read straight from leaf's strings without copying them, so leaf has to
    // outlive the parsing.
    BIO* cb = BIO_new_mem_buf(leaf.cert.data(), static_cast<int>(leaf.cert.size()));
    BIO* kb = BIO_new_mem_buf(leaf.key.data(), static_cast<int>(leaf.key.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    // The server's SSL context takes its own references to both objects, so the frees below drop
    // only the local ones.
    auto server = std::make_unique<httplib::SSLServer>(cert, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    return server;
}

}  // namespace

ServiceStandin::ServiceStandin(json fixture) : fixture_(std::move(fixture)) {
    // The mere presence of "tls" selects https; an empty object gets a certificate for 127.0.0.1.
    // The call also fills caPem_, by which url() picks the scheme.
    server_ = fixture_.contains("tls") ? tlsServer(fixture_["tls"].value("names", json::array({"127.0.0.1"})), caPem_)
                                       : std::make_unique<httplib::Server>();
    auto& server = *server_;
    // Every answer carries the time, as a web server's does; shifted on request.
    auto skew = std::chrono::seconds(fixture_.value("clockSkewSeconds", int64_t{0}));
    server.set_pre_routing_handler([skew](const httplib::Request&, httplib::Response& res) {
        auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now() + skew);
        res.set_header("Date", fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", fmt::gmtime(std::chrono::system_clock::to_time_t(now))));
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Logged before the answer is written (a logger runs after it): a client that has its
    // answer must find its request in the log.
    server.set_post_routing_handler([this](const httplib::Request& req, const httplib::Response& res) {
        if (req.path.rfind("/_standin/", 0) == 0) return;
        LoggedRequest r{req.method, req.path, {}, {}, req.body, res.status, std::chrono::steady_clock::now()};
        // A repeated query parameter keeps only its last value here, while repeated headers are
        // all kept.
        for (const auto& [k, v] : req.params) r.query[k] = v;
        for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
        std::lock_guard lk(logMu_);
        log_.push_back(std::move(r));
    });
    // The request log over HTTP, for tests and demos that run the stand-in as a process.
    server.Get("/_standin/log", [this](const httplib::Request&, httplib::Response& res) {
        json out = json::array();
        for (const auto& r : requests()) {
            json headers = json::object();
            for (const auto& [k, v] : r.headers) headers[k] = v;
            out.push_back({{"method", r.method}, {"path", r.path}, {"query", r.query}, {"headers", headers},
                           {"body", r.body}, {"status", r.status}});
        }
        // dump() throws on invalid UTF-8 by default; with replace, a logged binary body cannot
        // break the listing.
        res.set_content(out.dump(2, ' ', false, json::error_handler_t::replace), "application/json");
    });
    server.Delete("/_standin/log", [this](const httplib::Request&, httplib::Response& res) {
        clearRequests();
        res.status = 204;
    });
    // The sides receive the whole object, so server_ and fixture_ must be in place before these
    // calls.
    addOauthSide(*this);
    addRestSide(*this);
}

// Stops serving before any member goes: log_ and the token table are declared after serving_ and
// so are destroyed before it, while a handler could still use them.
ServiceStandin::~ServiceStandin() { stop(); }

int ServiceStandin::start(int port) {
    port_ = serving_.start(*server_, port);
    return port_;
}

void ServiceStandin::stop() { serving_.stop(); }

std::string ServiceStandin::url() const {
    return (caPem_.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port_);
}

// Returns a copy, so the caller can walk it without the lock while new requests come in.
std::vector<LoggedRequest> ServiceStandin::requests() const {
    std::lock_guard lk(logMu_);
    return log_;
}

// Adding a token again replaces its expiry; without one it stays valid.
void ServiceStandin::addAccessToken(const std::string& token,
                                    std::optional<std::chrono::steady_clock::time_point> expires) {
    std::lock_guard lk(tokensMu_);
    accessTokens_[token] = expires;
}

// A token is refused from the very instant of its expiry. The steady clock is used, so
// "clockSkewSeconds" has no effect here.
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
