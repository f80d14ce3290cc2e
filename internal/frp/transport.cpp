#include "frp/transport.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/strings.h"
#include "frp/tls_stream.h"
#include "platform/environment.h"
#include "platform/close_on_exec.h"
#include "platform/error_text.h"
#include "platform/files.h"
#include "platform/system_proxy.h"

namespace saldex::frp {

namespace {

std::string base64(std::string_view in) {
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

struct ProxyUrl {
    std::string host;
    std::uint16_t port = 80;
    std::string userinfo;
};

ProxyUrl parseProxy(const std::string& url) {
    std::string_view rest = std::string_view(url).substr(std::string_view("http://").size());
    rest = rest.substr(0, rest.find('/'));
    ProxyUrl p;
    if (auto at = rest.rfind('@'); at != std::string_view::npos) {
        p.userinfo = std::string(rest.substr(0, at));
        rest.remove_prefix(at + 1);
    }
    auto colon = rest.rfind(':');
    if (colon != std::string_view::npos && (rest.find(']') == std::string_view::npos || colon > rest.find(']'))) {
        p.host = std::string(rest.substr(0, colon));
        p.port = static_cast<std::uint16_t>(std::stoi(std::string(rest.substr(colon + 1))));
    } else {
        p.host = std::string(rest);
    }
    if (p.host.size() > 1 && p.host.front() == '[') p.host = p.host.substr(1, p.host.size() - 2);
    return p;
}

awaitable<void> httpConnect(TcpStream& s, const ProxyUrl& proxy, const std::string& target) {
    std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nUser-Agent: Mozilla/5.0\r\n", target);
    if (!proxy.userinfo.empty()) {
        auto colon = proxy.userinfo.find(':');
        std::string user = core::percentDecode(proxy.userinfo.substr(0, colon));
        std::string pass = colon == std::string::npos ? "" : core::percentDecode(proxy.userinfo.substr(colon + 1));
        req += "Proxy-Authorization: Basic " + base64(user + ":" + pass) + "\r\n";
    }
    req += "\r\n";
    co_await s.write(req);
    // Read byte by byte up to the blank line: nothing past the answer may be consumed.
    std::string head;
    std::array<std::uint8_t, 1> c{};
    while (head.size() < 16384 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
        if (co_await s.readSome(c) == 0) throw ConnError("proxy ukončil spojení během CONNECT", core::ErrorKind::Unavailable);
        head.push_back(static_cast<char>(c[0]));
    }
    auto sp = head.find(' ');
    if (sp == std::string::npos || head.compare(sp + 1, 3, "200") != 0)
        throw ConnError("proxy odmítl CONNECT: " + head.substr(0, head.find('\r')));
}

// A PEM file named by the document; only a regular file is read, so a FIFO or
// a device named there cannot hang or exhaust the client.
core::Result<std::string> readPem(std::string_view key, const std::string& file) {
    constexpr std::size_t kMaxPem = 1 << 20;
    // Through pathFromUtf8: a narrow string would be read in the ANSI code page on Windows.
    auto path = platform::pathFromUtf8(file);
    if (!path) return core::fail(core::Error::wrap(fmt::format("transport.tls.{}: ", key), path.error()));
    auto pem = platform::readRegularFile(*path, kMaxPem);
    if (!pem) return core::fail(core::Error::wrap(fmt::format("transport.tls.{}: ", key), pem.error()));
    return pem;
}

bool isIpLiteral(const std::string& host) {
    asio::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// One name lookup, run on a thread of its own that nobody waits for. getaddrinfo cannot be
// stopped, and Asio runs it on one thread per io_context that the io_context's end joins: a
// DNS server that never answers held every other lookup and the agent's exit (with it the
// answer of `saldex-cli call activateTunnel`) for its whole timeout, some 20 s.
struct Lookup {
    std::mutex mu;
    bool done = false;
    asio::error_code ec;
    std::vector<asio::ip::tcp::endpoint> found;
    std::function<void()> wake;  // set while a dial waits for this lookup
};

// The reason of a failed lookup; getaddrinfo's codes have no text of their own in Czech.
std::string lookupError(const asio::error_code& ec) {
    if (ec == asio::error::host_not_found) return "takový název neexistuje";
    if (ec == asio::error::host_not_found_try_again) return "DNS server neodpověděl, zkusím to znovu";
    if (ec == asio::error::no_data) return "název nemá žádnou adresu";
    if (ec == asio::error::no_recovery) return "DNS server odpověděl chybou";
    return platform::errorText(ec);
}

awaitable<std::vector<asio::ip::tcp::endpoint>> lookUp(const std::string& host, std::uint16_t port,
                                                       std::chrono::steady_clock::duration timeout) {
    auto ex = co_await asio::this_coro::executor;
    auto lookup = std::make_shared<Lookup>();
    auto timer = std::make_shared<asio::steady_timer>(ex, timeout);
    // Stops the thread's result from reaching this io_context once the dial no longer waits,
    // also when the io_context ends with this coroutine still suspended.
    struct Unhook {
        std::shared_ptr<Lookup> l;
        ~Unhook() {
            std::lock_guard lock(l->mu);
            l->wake = nullptr;
        }
    } unhook{lookup};
    {
        std::lock_guard lock(lookup->mu);
        lookup->wake = [ex, timer] { asio::post(ex, [timer] { timer->cancel(); }); };
    }
    std::thread([lookup, host, service = std::to_string(port)] {
        asio::io_context own;
        asio::ip::tcp::resolver resolver(own);
        asio::error_code ec;
        auto results = resolver.resolve(host, service, ec);
        std::lock_guard lock(lookup->mu);
        lookup->ec = ec;
        for (const auto& entry : results) lookup->found.push_back(entry.endpoint());
        lookup->done = true;
        if (lookup->wake) lookup->wake();
    }).detach();
    bool pending = false;
    {
        std::lock_guard lock(lookup->mu);
        pending = !lookup->done;
    }
    asio::error_code waited;
    if (pending) co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, waited));
    std::lock_guard lock(lookup->mu);
    if (!lookup->done)
        throw ConnError(fmt::format("adresu {} nelze přeložit: {}", host,
                                    platform::errorText(std::make_error_code(std::errc::timed_out))),
                        core::ErrorKind::DeadlineExceeded);
    if (lookup->ec)
        throw ConnError(fmt::format("adresu {} nelze přeložit: {}", host, lookupError(lookup->ec)),
                        core::ErrorKind::Unavailable);
    co_return std::move(lookup->found);
}

}  // namespace

core::Result<std::shared_ptr<asio::ssl::context>> makeClientTls(const TlsConfig& tls) {
    if (!tls.enable) return std::shared_ptr<asio::ssl::context>();
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    // An idle session keeps no record buffers (about 34 KiB a connection).
    SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    // AES-128-GCM first, as frps 0.70 chooses on machines with AES instructions; a server that
    // follows the client's order would otherwise take AES-256-GCM, whose 14 rounds a block cost
    // more CPU a byte than 10.
    SSL_CTX_set_ciphersuites(ctx->native_handle(), "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
    ctx->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1);
    asio::error_code ec;
    if (!tls.trustedCaFile.empty()) {
        auto pem = readPem("trustedCaFile", tls.trustedCaFile);
        if (!pem) return core::fail(pem.error());
        ctx->add_certificate_authority(asio::buffer(*pem), ec);
        if (ec) return core::fail(fmt::format("transport.tls.trustedCaFile „{}\" nelze načíst: {}", tls.trustedCaFile, platform::errorText(ec)));
        ctx->set_verify_mode(asio::ssl::verify_peer);
    } else {
        ctx->set_verify_mode(asio::ssl::verify_none);
    }
    if (!tls.certFile.empty() && !tls.keyFile.empty()) {
        auto cert = readPem("certFile", tls.certFile);
        if (!cert) return core::fail(cert.error());
        auto key = readPem("keyFile", tls.keyFile);
        if (!key) return core::fail(key.error());
        ctx->use_certificate_chain(asio::buffer(*cert), ec);
        if (ec) return core::fail(fmt::format("transport.tls.certFile „{}\" nelze načíst: {}", tls.certFile, platform::errorText(ec)));
        ctx->use_private_key(asio::buffer(*key), asio::ssl::context::pem, ec);
        if (ec) return core::fail(fmt::format("transport.tls.keyFile „{}\" nelze načíst: {}", tls.keyFile, platform::errorText(ec)));
    }
    return ctx;
}

awaitable<std::shared_ptr<TcpStream>> dialTcp(const std::string& host, std::uint16_t port,
                                              std::chrono::steady_clock::duration timeout,
                                              const StreamTracker& track, const std::string& localIp) {
    auto ex = co_await asio::this_coro::executor;
    auto stream = std::make_shared<TcpStream>(asio::ip::tcp::socket(ex));
    if (track) track(stream);
    Deadline deadline(ex, timeout, stream);
    std::vector<asio::ip::tcp::endpoint> endpoints;
    // An address needs no lookup, and so no resolver thread of Asio's.
    asio::error_code literal;
    if (auto address = asio::ip::make_address(host, literal); !literal) {
        endpoints.emplace_back(address, port);
    } else {
        endpoints = co_await lookUp(host, port, timeout);
    }
    asio::error_code ec = asio::error::host_not_found;
    for (const auto& endpoint : endpoints) {
        auto& sock = stream->socket();
        asio::error_code ignored;
        sock.close(ignored);
        sock.open(endpoint.protocol(), ignored);
        if (sock.is_open()) platform::closeOnExec(sock.native_handle());
        if (!localIp.empty()) {
            sock.bind(asio::ip::tcp::endpoint(asio::ip::make_address(localIp, ignored), 0), ec);
            if (ec) break;
        }
        std::tie(ec) = co_await sock.async_connect(endpoint, asTuple);
        if (!ec || deadline.expired()) break;
    }
    if (deadline.expired())
        throw ConnError(fmt::format("spojení s {}:{} nenavázáno do časového limitu", host, port),
                        core::ErrorKind::DeadlineExceeded);
    if (ec)
        throw ConnError(fmt::format("spojení s {}:{} selhalo: {}", host, port, platform::errorText(ec)),
                        core::ErrorKind::Unavailable);
    asio::error_code ignored;
    stream->socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    co_return stream;
}

awaitable<StreamPtr> dialServer(const ClientConfig& cfg, asio::ssl::context* tls, const StreamTracker& track) {
    auto ex = co_await asio::this_coro::executor;
    const auto& tr = cfg.transport;
    auto port = static_cast<std::uint16_t>(cfg.serverPort);
    std::shared_ptr<TcpStream> tcp;
    auto timeout = std::chrono::seconds(tr.dialServerTimeout > 0 ? tr.dialServerTimeout : 10);
    // Without a proxy of the document's or http_proxy's, the one of the system's settings
    // for https: a CONNECT tunnel is what an https request through it would be. Read at
    // each dial, so a change of the settings counts from the next connection on.
    std::string proxyUrl = tr.proxyUrl;
    if (proxyUrl.empty()) {
        auto sys = platform::systemProxy();
        if (!sys.bypasses(cfg.serverAddr)) proxyUrl = sys.https;
    }
    if (!proxyUrl.empty()) {
        ProxyUrl proxy = parseProxy(proxyUrl);
        tcp = co_await dialTcp(proxy.host, proxy.port, timeout, track, tr.connectServerLocalIp);
        Deadline deadline(ex, timeout, tcp);
        std::string target = cfg.serverAddr.find(':') != std::string::npos
                                 ? fmt::format("[{}]:{}", cfg.serverAddr, port)
                                 : fmt::format("{}:{}", cfg.serverAddr, port);
        co_await httpConnect(*tcp, proxy, target);
    } else {
        tcp = co_await dialTcp(cfg.serverAddr, port, timeout, track, tr.connectServerLocalIp);
    }
    if (tr.dialServerKeepalive > 0) {
        asio::error_code ignored;
        tcp->socket().set_option(asio::socket_base::keep_alive(true), ignored);
    }
    if (!tls) co_return tcp;

    if (!tr.tls.disableCustomTlsFirstByte) co_await tcp->write(std::string_view("\x17", 1));
    auto stream = std::make_shared<TlsStream>(std::move(tcp->socket()), tls->native_handle());
    if (track) track(stream);
    std::string name = tr.tls.serverName.empty() ? cfg.serverAddr : tr.tls.serverName;
    SSL* ssl = stream->native();
    // No SNI for an IP literal, as frpc 0.70 sends none.
    if (!isIpLiteral(name)) SSL_set_tlsext_host_name(ssl, name.c_str());
    if (!tr.tls.trustedCaFile.empty()) {
        if (isIpLiteral(name))
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
        else
            SSL_set1_host(ssl, name.c_str());
    }
    Deadline deadline(ex, timeout, stream);
    try {
        co_await stream->handshake(TlsStream::Role::Client);
    } catch (const ConnError& e) {
        if (deadline.expired())
            throw ConnError("TLS se serverem selhalo: časový limit vypršel", core::ErrorKind::DeadlineExceeded);
        throw ConnError(core::Error::wrap("TLS se serverem selhalo: ", e.error()));
    }
    co_return stream;
}

}  // namespace saldex::frp
