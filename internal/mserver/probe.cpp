/*
 * Finds out whether an mServer on this machine can be used, in two independent ways. portOpen()
 * makes a bare TCP connection attempt on an event loop of its own, run on the caller's thread.
 * test() builds the data pack, posts it and turns the transport failure, the HTTP status or the
 * answer text into a TestReport. Neither calls the other or keeps state between calls.
 */
#include <asio.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "http/client.h"
#include "mserver/mserver.h"
#include "platform/charset.h"
#include "platform/close_on_exec.h"

namespace saldex::mserver {

namespace {

// Four characters for each started group of three bytes: 4 bytes give 8. EVP_EncodeBlock also
// writes a NUL past them, which lands on the string's own terminator and isn't counted in n.
std::string base64(std::string_view in) {
    std::string out(4 * ((in.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

TestReport portClosed(int64_t port, const core::Error& err) {
    if (isConnRefused(err)) {
        return {Outcome::PortClosed, false,
                fmt::format("mServer na portu {} neodpovídá. Zkontrolujte, že je Pohoda mServer spuštěný a poslouchá "
                            "na tomto portu.",
                            port),
                err.text()};
    }
    return {Outcome::PortClosed, false, "Nepodařilo se spojit s mServerem.", err.text()};
}

}  // namespace

bool portOpen(const core::Context& ctx, int64_t port) {
    if (port <= 0 || port > 65535 || ctx.done()) return false;
    const auto limit = core::Context::withTimeout(ctx, kPortOpenTimeout);
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    std::error_code opened;
    socket.open(asio::ip::tcp::v4(), opened);
    if (opened) return false;
    platform::closeOnExec(socket.native_handle());
    asio::steady_timer timer(io, *limit.deadline());
    bool open = false;
    // io.run() returns once the connect and the timer have both ended, so either one must end the
    // other: a finished connect cancels the timer, and giveUp() closes the socket, which fails a
    // pending connect.
    socket.async_connect({asio::ip::address_v4::loopback(), static_cast<asio::ip::port_type>(port)},
                         [&](const std::error_code& ec) {
                             open = !ec;
                             timer.cancel();
                         });
    auto giveUp = [&] {
        std::error_code ignored;
        socket.close(ignored);
        timer.cancel();
    };
    timer.async_wait([&](const std::error_code& ec) {
        // A cancelled timer also calls this, with an error set; only a real expiry may give up.
        if (!ec) giveUp();
    });
    // Closing the socket ends the connect; it must happen on the loop's thread.
    auto hook = limit.onCancel([&] { asio::post(io, giveUp); });
    io.run();
    return open;
}

TestReport test(const core::Context& ctx, const Params& p, core::Clock::duration clientLimit) {
    if (p.port < 1) return {Outcome::Error, false, "Není zadaný port mServeru.", ""};
    auto body = platform::encodeFromUtf8(dataPackText(escapeAttr(p.ico)), platform::Charset::Windows1250);
    if (!body) return {Outcome::Error, false, "Nepodařilo se sestavit dotaz.", body.error().text()};

    http::Request req;
    req.method = "POST";
    req.url = fmt::format("http://localhost:{}/xml", p.port);
    req.body = std::move(*body);
    // Base64 of the bytes as given, without the body's Windows-1250 encoding: user a with password
    // b gives "a:b", then YTpi.
    const std::string auth = "Basic " + base64(p.username + ":" + p.pass);
    req.setHeader("Content-Type", "text/xml; charset=Windows-1250");
    req.setHeader("Accept", "text/xml");
    req.setHeader("STW-Authorization", auth);
    req.setHeader("Authorization", auth);
    req.setHeader("STW-Application", "Saldex Agent");
    req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(clientLimit);
    // Only the first MiB is classified; a failure after the status line only ends the body.
    req.maxBody = kMaxAnswerBytes;
    req.partialBody = true;
    // A redirect therefore reaches classifyXml() below, as an answer under 400.
    req.followRedirects = false;
    req.direct = true;  // a local mServer is never reached through a proxy

    auto res = http::send(ctx, req);
    if (!res) return portClosed(p.port, res.error());
    if (res->status == 401) return {Outcome::BadCredentials, false, "Nesprávné uživatelské jméno nebo heslo k mServeru.", ""};
    if (res->status == 403) return {Outcome::NoRights, false, "Uživatel nemá dostatečná práva v mServeru.", ""};
    std::string text = decodeWin1250(res->body);
    if (res->status < 400) return classifyXml(text);
    return {Outcome::Error, false, fmt::format("mServer vrátil chybu HTTP {}.", res->status), shorten(text)};
}

}  // namespace saldex::mserver
