#include "http/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "core/strings.h"
#include "http/url.h"
#include "platform/close_on_exec.h"
#include "platform/environment.h"
#include "platform/system_proxy.h"

namespace saldex::http {

namespace {

#ifdef _WIN32
constexpr long kConnRefused = 10061;  // WSAECONNREFUSED
#else
constexpr long kConnRefused = ECONNREFUSED;
#endif

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Multi = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;
struct Headers {
    curl_slist* list = nullptr;
    Headers() = default;
    Headers(const Headers&) = delete;
    Headers& operator=(const Headers&) = delete;
    ~Headers() { curl_slist_free_all(list); }
    bool add(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next == nullptr) return false;
        list = next;
        return true;
    }
};

// Only a bound for the poll's int argument: libcurl wakes it at its own time-outs.
constexpr int kPollCeilingMillis = 3'600'000;

core::Error outOfMemory() { return core::Error("nedostatek paměti"); }

int keepFromChildren(void*, curl_socket_t fd, curlsocktype) {
    platform::closeOnExec(fd);
    return CURL_SOCKOPT_OK;
}

// Stops a transfer before it sends a request to another origin than the first one.
class RedirectGuard {
public:
    RedirectGuard(CURL* h, std::string_view url) : h_(h), origin_(originOf(url)) {
        curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, beforeRequest);
        curl_easy_setopt(h, CURLOPT_PREREQDATA, this);
    }
    RedirectGuard(const RedirectGuard&) = delete;
    RedirectGuard& operator=(const RedirectGuard&) = delete;

    std::optional<core::Error> refusal() const {
        if (!refused_) return std::nullopt;
        return core::Error(fmt::format(
            "přesměrování na jiný server „{}\" odmítnuto: přihlašovací údaje se posílají jen službě", *refused_));
    }

private:
    // Runs once the connection stands and before each request goes out on it, the first
    // and every redirected one; the effective URL is then the one about to be asked.
    static int beforeRequest(void* self, char*, char*, int, int) {
        auto* g = static_cast<RedirectGuard*>(self);
        char* url = nullptr;
        curl_easy_getinfo(g->h_, CURLINFO_EFFECTIVE_URL, &url);
        auto origin = originOf(url != nullptr ? url : "");
        if (g->origin_ && origin == g->origin_) return CURL_PREREQFUNC_OK;
        g->refused_ = origin.value_or(url != nullptr ? url : "");
        return CURL_PREREQFUNC_ABORT;
    }

    CURL* h_;
    std::optional<std::string> origin_;
    std::optional<std::string> refused_;
};

// Collects the header fields of the last answer (a redirect's or a 100's are dropped at the
// next status line). libcurl bounds each line at 100 KiB; the count is ours to bound.
struct HeaderFields {
    static constexpr size_t kMaxFields = 200;
    explicit HeaderFields(CURL* h) {
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, line);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    }
    HeaderFields(const HeaderFields&) = delete;
    HeaderFields& operator=(const HeaderFields&) = delete;

    std::vector<std::pair<std::string, std::string>> fields;

private:
    static size_t line(char* data, size_t size, size_t n, void* self) {
        auto* h = static_cast<HeaderFields*>(self);
        std::string_view text(data, size * n);
        if (text.starts_with("HTTP/")) {
            h->fields.clear();
        } else if (auto colon = text.find(':'); colon != std::string_view::npos && h->fields.size() < kMaxFields) {
            h->fields.emplace_back(std::string(core::trimSpace(text.substr(0, colon))),
                                   std::string(core::trimSpace(text.substr(colon + 1))));
        }
        return size * n;
    }
};

// Collects an answer's body up to max bytes; a longer one ends the transfer.
struct CappedBody {
    CappedBody(CURL* h, size_t max) : max(max) {
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    }
    CappedBody(const CappedBody&) = delete;
    CappedBody& operator=(const CappedBody&) = delete;

    std::string body;
    size_t max;
    bool overflowed = false;

private:
    static size_t write(char* data, size_t size, size_t n, void* self) {
        auto* sink = static_cast<CappedBody*>(self);
        size_t len = size * n;
        if (len > sink->max - sink->body.size()) {
            sink->body.append(data, sink->max - sink->body.size());
            sink->overflowed = true;
            return 0;  // ends the transfer; the rest stays unread
        }
        sink->body.append(data, len);
        return len;
    }
};

// The environment's proxy variables, which libcurl reads by itself, come first; without
// any, the system's proxy for the address's scheme, unless its bypass list names the
// host. Loopback never goes through a proxy: a stand-in or mServer here is not the
// proxy's to reach. The choice follows the first address; redirects keep its proxy
// except to loopback.
void chooseProxy(CURL* h, const Request& req, const URLParts& url) {
    if (req.direct) {
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
        return;
    }
    std::string noProxy = "localhost,127.0.0.1,::1";
    bool fromEnv = false;
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        if (auto v = platform::getEnv(name); v && !v->empty()) fromEnv = true;
    }
    if (fromEnv) {
        // Our list takes the place of NO_PROXY, which libcurl would read otherwise.
        auto envList = platform::getEnv("no_proxy");
        if (!envList || envList->empty()) envList = platform::getEnv("NO_PROXY");
        if (envList && !envList->empty()) noProxy += "," + *envList;
    } else {
        auto sys = platform::systemProxy();
        const std::string& proxy = url.scheme == "https" ? sys.https : sys.http;
        if (!proxy.empty() && !sys.bypasses(url.host)) curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    }
    curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
}

core::Error multiFailure(CURLMcode mc) {
    return core::Error(fmt::format("přenos se nezdařil (libcurl multi {})", static_cast<int>(mc)));
}

std::string durationText(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
    return fmt::format("{} ms", d.count());
}

// The one place where a failed transfer becomes an error: its kind for callers to
// branch on, its text in the user's words with the server it concerns.
core::Error transportError(CURLcode rc, long osErrno, const std::string& url, std::chrono::milliseconds timeout) {
    using core::ErrorKind;
    auto parts = parseUrl(url);
    const std::string host = parts ? parts->host : url;
    const std::string server = parts ? fmt::format("{}:{}", parts->host, parts->port) : url;
    switch (rc) {
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return core::Error(fmt::format("neplatná adresa „{}\"", url), ErrorKind::InvalidInput);
        case CURLE_COULDNT_RESOLVE_HOST:
            return core::Error("server nenalezen: " + host, ErrorKind::Unavailable);
        case CURLE_COULDNT_RESOLVE_PROXY:
            return core::Error("proxy server nenalezen", ErrorKind::Unavailable);
        case CURLE_COULDNT_CONNECT:
            if (osErrno == kConnRefused) return core::Error("spojení odmítnuto: " + server, ErrorKind::Unavailable);
            return core::Error("server není dosažitelný: " + server, ErrorKind::Unavailable);
        case CURLE_OPERATION_TIMEDOUT:
            return core::Error(fmt::format("server neodpověděl do {}: {}", durationText(timeout), server),
                               ErrorKind::DeadlineExceeded);
        case CURLE_PEER_FAILED_VERIFICATION:
            return core::Error("certifikát serveru není důvěryhodný: " + host);
        case CURLE_SSL_CONNECT_ERROR:
            return core::Error("zabezpečené spojení se nepodařilo navázat: " + server, ErrorKind::Unavailable);
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return core::Error("spojení přerušeno: " + server, ErrorKind::Unavailable);
        case CURLE_TOO_MANY_REDIRECTS:
            return core::Error("příliš mnoho přesměrování: " + server);
        case CURLE_OUT_OF_MEMORY:
            return outOfMemory();
        default:
            return core::Error(fmt::format("přenos se nezdařil (libcurl {}): {}", static_cast<int>(rc), server));
    }
}

}  // namespace

void Request::setHeader(std::string_view name, std::string value) {
    for (auto& [k, v] : headers) {
        if (core::equalFold(k, name)) {
            v = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::string(name), std::move(value));
}

const std::string* Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (core::equalFold(k, name)) return &v;
    }
    return nullptr;
}

const std::string* Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (core::equalFold(k, name)) return &v;
    }
    return nullptr;
}

core::Result<Response> send(const core::Context& ctx, const Request& req) {
    globalInit();
    auto url = parseUrl(req.url);
    if (!url) return core::fail(fmt::format("neplatná adresa „{}\"", req.url), core::ErrorKind::InvalidInput);
    if (auto e = ctx.err()) return core::fail(*e);

    Easy easy(curl_easy_init(), curl_easy_cleanup);
    Multi multi(curl_multi_init(), curl_multi_cleanup);
    Headers headers;
    if (!easy || !multi) return core::fail(outOfMemory());
    for (const auto& [k, v] : req.headers) {
        if (!headers.add(k + ": " + v)) return core::fail(outOfMemory());
    }
    // libcurl would otherwise add "Expect: 100-continue" to large bodies and wait for it.
    if (req.body && !headers.add("Expect:")) return core::fail(outOfMemory());

    // The tighter of our limit and the caller's deadline; which one it was decides the error.
    auto limit = req.timeout;
    bool limitedByCaller = false;
    if (auto left = ctx.remaining(); left && *left < limit) {
        limit = std::chrono::duration_cast<std::chrono::milliseconds>(*left) + std::chrono::milliseconds(1);
        limitedByCaller = true;
    }

    CURL* h = easy.get();
    CappedBody sink(h, req.maxBody);
    HeaderFields fields(h);
    std::optional<RedirectGuard> guard;
    if (req.body || req.header("Authorization")) guard.emplace(h, req.url);
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, keepFromChildren);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    chooseProxy(h, req, *url);
#ifdef _WIN32
    // The program ships no CA bundle: OpenSSL checks the service against the system's store.
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    if (req.acceptCompressed) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    if (req.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else if (req.method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (req.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
    }

    if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return core::fail(outOfMemory());
    CURLcode rc = CURLE_OK;
    std::optional<core::Error> stoppedBy;  // why the loop ended before the transfer did
    {
        // A cancel wakes the poll below at once; a wake-up before the poll is kept for it.
        CURLM* m = multi.get();
        auto hook = ctx.onCancel([m] { curl_multi_wakeup(m); });
        for (;;) {
            int running = 0;
            if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
                stoppedBy = multiFailure(mc);
                break;
            }
            if (running == 0) {
                int left = 0;
                while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
                    if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
                }
                break;
            }
            if (stoppedBy = ctx.err(); stoppedBy) break;
            // libcurl shortens the wait to its own next time-out, the transfer's limit among them.
            if (CURLMcode mc = curl_multi_poll(m, nullptr, 0, kPollCeilingMillis, nullptr); mc != CURLM_OK) {
                stoppedBy = multiFailure(mc);
                break;
            }
        }
    }
    curl_multi_remove_handle(multi.get(), h);

    // A refused redirect ends the transfer after the redirect's status line, which is no answer.
    if (guard) {
        if (auto refused = guard->refusal()) return core::fail(*refused);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (req.partialBody && status != 0)
        return Response{static_cast<int>(status), std::move(sink.body), std::move(fields.fields)};

    if (stoppedBy) return core::fail(*stoppedBy);
    if (rc == CURLE_OK) return Response{static_cast<int>(status), std::move(sink.body), std::move(fields.fields)};
    // An ended context is the reason, whichever of its limits curl noticed first.
    if (auto e = ctx.err()) return core::fail(*e);
    if (rc == CURLE_OPERATION_TIMEDOUT && limitedByCaller) return core::fail(core::deadlineError());
    if (sink.overflowed) return core::fail("odpověď je větší než " + sizeText(sink.max));
    long osErrno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    return core::fail(transportError(rc, osErrno, effective != nullptr ? effective : req.url, req.timeout));
}

core::ErrorKind kindOfStatus(int status) {
    using core::ErrorKind;
    switch (status) {
        case 400: case 422: return ErrorKind::InvalidInput;
        case 401: return ErrorKind::Unauthenticated;
        case 403: return ErrorKind::PermissionDenied;
        case 404: case 410: return ErrorKind::NotFound;
        case 408: case 504: return ErrorKind::DeadlineExceeded;
        case 501: return ErrorKind::Unimplemented;
        case 502: case 503: return ErrorKind::Unavailable;
        default: return ErrorKind::Other;
    }
}

std::string sizeText(size_t bytes) {
    if (bytes >= (size_t{1} << 20) && bytes % (size_t{1} << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
    return fmt::format("{} B", bytes);
}

}  // namespace saldex::http
