#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <asio.hpp>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "diag/diag.h"
#include "diag/roots.h"
#include "frp/tls_stream.h"
#include "frp/transport.h"
#include "platform/error_text.h"

namespace saldex::diag {

namespace {

constexpr std::string_view kNameMismatch = "certifikát serveru není vydán pro ";

std::chrono::steady_clock::duration left(const core::Context& ctx) {
    auto r = ctx.remaining();
    return r ? std::max(*r, core::Clock::duration::zero()) : core::Clock::duration(std::chrono::seconds(20));
}

// Runs one coroutine on an io_context of its own until it ends or the context does; what
// is still suspended then goes with the io_context.
template <class T>
core::Result<T> runWithin(const core::Context& ctx, std::function<asio::awaitable<T>()> body) {
    asio::io_context io;
    std::optional<core::Result<T>> out;
    asio::co_spawn(io, body(), [&](std::exception_ptr e, T value) {
        if (!e) {
            out = std::move(value);
            return;
        }
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            out = core::fail(frp::errorOf(x));
        }
    });
    io.run_for(left(ctx));
    if (!out) return core::fail("časový limit vypršel", core::ErrorKind::DeadlineExceeded);
    return std::move(*out);
}

std::string asn1Date(const ASN1_TIME* t) {
    struct tm tm {};
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "";
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

bool isIpLiteral(const std::string& host) {
    asio::error_code ec;
    (void)asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

core::Result<std::vector<std::string>> resolve(const core::Context& ctx, const std::string& host) {
    if (isIpLiteral(host)) return std::vector<std::string>{host};
    // getaddrinfo cannot be cancelled: it runs on a thread of its own that nobody waits for
    // past the context, and drops its answer when nobody wants it any more.
    struct Lookup {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        asio::error_code ec;
        std::vector<std::string> addresses;
    };
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host] {
        asio::io_context own;
        asio::ip::tcp::resolver resolver(own);
        asio::error_code ec;
        auto results = resolver.resolve(host, "", ec);
        std::vector<std::string> addresses;
        if (!ec) {
            for (const auto& r : results) {
                auto a = r.endpoint().address().to_string();
                if (std::find(addresses.begin(), addresses.end(), a) == addresses.end()) addresses.push_back(a);
            }
        }
        std::lock_guard lk(lookup->mu);
        lookup->done = true;
        lookup->ec = ec;
        lookup->addresses = std::move(addresses);
        lookup->cv.notify_all();
    }).detach();
    std::unique_lock lk(lookup->mu);
    if (!lookup->cv.wait_for(lk, left(ctx), [&] { return lookup->done; }))
        return core::fail(fmt::format("překlad „{}\" nedoběhl do časového limitu", host), core::ErrorKind::DeadlineExceeded);
    if (lookup->ec) return core::fail(fmt::format("„{}\" nelze přeložit: {}", host, platform::errorText(lookup->ec)));
    if (lookup->addresses.empty()) return core::fail(fmt::format("„{}\" nemá žádnou adresu", host));
    return lookup->addresses;
}

core::Result<void> connectTcp(const core::Context& ctx, const std::string& host, uint16_t port) {
    auto limit = left(ctx);
    auto r = runWithin<bool>(ctx, [&]() -> asio::awaitable<bool> {
        auto tcp = co_await frp::dialTcp(host, port, limit, {});
        tcp->close();
        co_return true;
    });
    if (!r) {
        if (r.error().is(core::ErrorKind::DeadlineExceeded))
            return core::fail(fmt::format("spojení s {}:{} nenavázáno do časového limitu", host, port));
        return core::fail(r.error());
    }
    return {};
}

core::Result<TlsFinding> tlsHandshake(const core::Context& ctx, const std::string& host, uint16_t port) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!tls) return core::fail("TLS nelze připravit");
    SSL_CTX_set_min_proto_version(tls.get(), TLS1_2_VERSION);
    addSystemRoots(tls.get());
    SSL_CTX_set_verify(tls.get(), SSL_VERIFY_PEER, nullptr);
    auto limit = left(ctx);
    std::string mismatch;
    auto r = runWithin<TlsFinding>(ctx, [&]() -> asio::awaitable<TlsFinding> {
        auto tcp = co_await frp::dialTcp(host, port, limit, {});
        frp::TlsStream stream(std::move(tcp->socket()), tls.get());
        SSL* ssl = stream.native();
        if (isIpLiteral(host)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl, host.c_str());
            SSL_set1_host(ssl, host.c_str());
        }
        try {
            co_await stream.handshake(frp::TlsStream::Role::Client);
        } catch (const frp::ConnError&) {
            long v = SSL_get_verify_result(ssl);
            if (v == X509_V_ERR_HOSTNAME_MISMATCH || v == X509_V_ERR_IP_ADDRESS_MISMATCH) mismatch = host;
            stream.close();
            throw;
        }
        TlsFinding f;
        f.protocol = SSL_get_version(ssl);
        if (X509* cert = SSL_get1_peer_certificate(ssl)) {
            char buf[256] = {};
            X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf - 1);
            f.subject = buf;
            f.notAfter = asn1Date(X509_get0_notAfter(cert));
            X509_free(cert);
        }
        stream.close();
        co_return f;
    });
    if (!mismatch.empty()) return core::fail(std::string(kNameMismatch) + mismatch);
    if (!r) {
        if (r.error().is(core::ErrorKind::DeadlineExceeded))
            return core::fail(fmt::format("TLS s {}:{} nenavázáno do časového limitu", host, port));
        return core::fail("TLS se serverem selhalo: " + r.error().text());
    }
    return r;
}

bool isNameMismatch(const core::Error& e) { return e.text().starts_with(kNameMismatch); }

std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text) {
    // IMF-fixdate, the only form a server may send: "Sun, 06 Nov 1994 08:49:37 GMT".
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (text.size() != 29 || text.substr(25) != " GMT") return std::nullopt;
    auto num = [&](size_t at, size_t len) -> int {
        int v = 0;
        for (size_t i = at; i < at + len; ++i) {
            if (text[i] < '0' || text[i] > '9') return -1;
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    int day = num(5, 2), year = num(12, 4), h = num(17, 2), m = num(20, 2), s = num(23, 2);
    int month = -1;
    for (int i = 0; i < 12; ++i)
        if (text.substr(8, 3) == kMonths[i]) month = i + 1;
    if (day < 1 || year < 0 || h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 60 || month < 0) return std::nullopt;
    using namespace std::chrono;
    auto ymd = year_month_day{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                              std::chrono::day(static_cast<unsigned>(day))};
    if (!ymd.ok()) return std::nullopt;
    return sys_days(ymd) + hours(h) + minutes(m) + seconds(s);
}

std::string redactUserInfo(std::string_view url) {
    auto scheme = url.find("://");
    size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
    auto end = url.find_first_of("/?#", from);
    auto at = url.substr(0, end).rfind('@');
    if (at == std::string_view::npos || at < from) return std::string(url);
    return std::string(url.substr(0, from)) + "***" + std::string(url.substr(at));
}

}  // namespace saldex::diag
