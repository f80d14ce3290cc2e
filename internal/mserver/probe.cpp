#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "mserver/mserver.h"
#include "platform/charset.h"

namespace saldex::mserver {

namespace {

using namespace std::chrono_literals;

std::string base64(std::string_view in) {
    std::string out(4 * ((in.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

void curlGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
    const core::Context* ctx;
    std::string body;
    bool capped = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    size_t len = size * n;
    size_t room = kMaxAnswerBytes - ex->body.size();
    if (len > room) {
        // The rest stays unread: the transfer ends here on purpose.
        ex->body.append(data, room);
        ex->capped = true;
        return 0;
    }
    ex->body.append(data, len);
    return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Exchange*>(user)->ctx->done() ? 1 : 0;
}

struct CurlHandle {
    CURL* h = curl_easy_init();
    curl_slist* headers = nullptr;
    ~CurlHandle() {
        curl_slist_free_all(headers);
        if (h) curl_easy_cleanup(h);
    }
    void header(const std::string& line) { headers = curl_slist_append(headers, line.c_str()); }
};

Result portClosed(int64_t port, const core::Error& err) {
    if (isConnRefused(err)) {
        return {OutcomePortClosed, false,
                fmt::format("mServer na portu {} neodpovídá. Zkontrolujte, že je Pohoda mServer spuštěný a poslouchá "
                            "na tomto portu.",
                            port),
                err.text()};
    }
    return {OutcomePortClosed, false, "Nepodařilo se spojit s mServerem.", err.text()};
}

// The transport failure as an error whose kind tells a refusal or a time-out apart.
// limitedByCaller: the transfer's time limit was the caller's deadline, not our own.
core::Error transportError(const core::Context& ctx, CURL* h, CURLcode rc, const char* errbuf,
                           const std::string& url, bool limitedByCaller) {
    std::string prefix = fmt::format("Post \"{}\": ", url);
    // An ended context is the reason, whichever of its limits curl noticed first.
    if (auto e = ctx.err()) return core::Error::wrap(prefix, *e);
    // curl may notice the caller's deadline a moment before the context does.
    if (rc == CURLE_OPERATION_TIMEDOUT && limitedByCaller) return core::Error::wrap(prefix, core::deadlineError());
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
        auto e = ctx.err().value_or(core::cancelledError());
        return core::Error::wrap(prefix, e);
    }
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        return core::Error(prefix + text + " (Client.Timeout exceeded)", core::ErrorKind::DeadlineExceeded);
    }
    long osErr = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErr);
    if (rc == CURLE_COULDNT_CONNECT && osErr == ECONNREFUSED) {
        return core::Error(prefix + "connection refused", core::ErrorKind::ConnectionRefused);
    }
    return core::Error(prefix + text);
}

}  // namespace

bool PortOpen(const core::Context& ctx, int64_t port) {
    if (port <= 0 || port > 65535 || ctx.done()) return false;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool open = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        open = true;
    } else if (errno == EINPROGRESS) {
        auto limit = core::Context::withTimeout(ctx, kPortOpenTimeout);
        while (!limit.done()) {
            pollfd p{fd, POLLOUT, 0};
            int n = ::poll(&p, 1, 50);  // short slices so that a cancel is noticed
            if (n < 0 && errno != EINTR) break;
            if (n > 0) {
                int soErr = 0;
                socklen_t len = sizeof soErr;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
                open = soErr == 0;
                break;
            }
        }
    }
    ::close(fd);
    return open;
}

Result Test(const core::Context& ctx, const Params& p, core::Clock::duration clientLimit) {
    if (p.Port < 1) return {OutcomeError, false, "Není zadaný port mServeru.", ""};
    auto body = platform::encodeFromUtf8(dataPackText(escapeAttr(p.Ico)), platform::Charset::Windows1250);
    if (!body) return {OutcomeError, false, "Nepodařilo se sestavit dotaz.", body.error().text()};

    curlGlobalInit();
    CurlHandle c;
    std::string url = fmt::format("http://localhost:{}/xml", p.Port);
    if (!c.h) return {OutcomeError, false, "Neplatný požadavek.", "curl_easy_init failed"};
    std::string auth = "Basic " + base64(p.Username + ":" + p.Pass);
    c.header("Content-Type: text/xml; charset=Windows-1250");
    c.header("Accept: text/xml");
    c.header("STW-Authorization: " + auth);
    c.header("Authorization: " + auth);
    c.header("STW-Application: Saldex Agent");
    c.header("Expect:");

    Exchange ex{&ctx, {}, false};
    char errbuf[CURL_ERROR_SIZE] = {0};
    auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(clientLimit);
    bool limitedByCaller = false;
    if (auto left = ctx.remaining()) {
        auto callers = std::chrono::duration_cast<std::chrono::milliseconds>(*left) + 1ms;
        limitedByCaller = callers < limit;
        limit = std::min(limit, callers);
    }
    CURLcode setRc = CURLE_OK;
    auto set = [&](CURLoption o, auto v) {
        if (setRc == CURLE_OK) setRc = curl_easy_setopt(c.h, o, v);
    };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, body->data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    set(CURLOPT_HTTPHEADER, c.headers);
    set(CURLOPT_NOPROXY, "*");  // a local mServer is never reached through a proxy
    set(CURLOPT_PROXY, "");
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(limit.count(), 1)));
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_WRITEFUNCTION, onBody);
    set(CURLOPT_WRITEDATA, &ex);
    set(CURLOPT_XFERINFOFUNCTION, onProgress);
    set(CURLOPT_XFERINFODATA, &ex);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_ERRORBUFFER, errbuf);
    set(CURLOPT_PROTOCOLS_STR, "http");
    if (setRc != CURLE_OK) return {OutcomeError, false, "Neplatný požadavek.", curl_easy_strerror(setRc)};

    CURLcode rc = curl_easy_perform(c.h);
    long status = 0;
    curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &status);
    // A failure after the status line only ends the reading of the body.
    if (rc != CURLE_OK && status == 0) return portClosed(p.Port, transportError(ctx, c.h, rc, errbuf, url, limitedByCaller));

    if (status == 401) return {OutcomeBadCredentials, false, "Nesprávné uživatelské jméno nebo heslo k mServeru.", ""};
    if (status == 403) return {OutcomeNoRights, false, "Uživatel nemá dostatečná práva v mServeru.", ""};
    std::string text = decodeWin1250(ex.body);
    if (status < 400) return classifyXML(text);
    return {OutcomeError, false, fmt::format("mServer vrátil chybu HTTP {}.", status), shorten(text)};
}

}  // namespace saldex::mserver
