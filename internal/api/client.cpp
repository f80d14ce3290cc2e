#include "api/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "api/transfer_guard.h"
#include "core/strings.h"

namespace saldex::api {

namespace {

// How often a running request looks at its context: the bound on how late a
// cancellation takes effect.
constexpr int kPollMillis = 50;

bool equalFold(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Easy {
    CURL* h = curl_easy_init();
    ~Easy() {
        if (h) curl_easy_cleanup(h);
    }
};
struct Multi {
    CURLM* h = curl_multi_init();
    ~Multi() {
        if (h) curl_multi_cleanup(h);
    }
};
struct Headers {
    curl_slist* list = nullptr;
    ~Headers() { curl_slist_free_all(list); }
    bool add(const std::string& line) {
        auto* next = curl_slist_append(list, line.c_str());
        if (!next) return false;
        list = next;
        return true;
    }
};

// "Get", "Patch": the method as the error texts name it.
std::string methodLabel(const std::string& method) {
    std::string out;
    for (size_t i = 0; i < method.size(); ++i) {
        char c = method[i];
        out += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(c))
                                        : std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

core::ErrorKind kindOf(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_CONNECT: return core::ErrorKind::ConnectionRefused;
        case CURLE_OPERATION_TIMEDOUT: return core::ErrorKind::DeadlineExceeded;
        default: return core::ErrorKind::Other;
    }
}

// A URL that libcurl's own parser accepts; its complaint otherwise.
Result<void> checkURL(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return core::fail("nedostatek paměti");
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
    curl_url_cleanup(u);
    if (rc != CURLUE_OK) return core::fail(fmt::format("parse \"{}\": {}", url, curl_url_strerror(rc)));
    return {};
}

bool unreservedByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

std::string percentEncode(std::string_view s, bool (*keep)(unsigned char), bool blankAsPlus) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (keep(c)) {
            out += ch;
        } else if (c == ' ' && blankAsPlus) {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace

void Request::setHeader(std::string_view name, std::string value) {
    for (auto& [k, v] : headers) {
        if (equalFold(k, name)) {
            v = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::string(name), std::move(value));
}

const std::string* Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (equalFold(k, name)) return &v;
    }
    return nullptr;
}

Client::Client(std::string base, TokenProvider token, Limits limits)
    : base_(std::move(base)), token_(std::move(token)), limits_(limits) {
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

std::shared_ptr<const Client> Client::New(std::string base, TokenProvider token) {
    return New(std::move(base), std::move(token), Limits{});
}

std::shared_ptr<const Client> Client::New(std::string base, TokenProvider token, Limits limits) {
    globalInit();
    return std::shared_ptr<const Client>(new Client(std::move(base), std::move(token), limits));
}

Result<Request> Client::newRequest(const Context& ctx, std::string method, std::string_view path,
                                   std::optional<std::string> body) const {
    auto token = token_(ctx);
    if (!token) return std::unexpected(token.error());
    Request req{ctx, std::move(method), base_ + std::string(path), std::move(body), {}};
    if (auto ok = checkURL(req.url); !ok) return std::unexpected(ok.error());
    req.setHeader("Authorization", "Bearer " + *token);
    return req;
}

Result<Response> Client::send(const Request& req) const {
    if (auto ok = checkURL(req.url); !ok) return std::unexpected(ok.error());
    if (auto ok = checkServiceURL(req.url); !ok) return std::unexpected(ok.error());
    if (auto e = req.ctx.err()) return std::unexpected(*e);
    Easy easy;
    Multi multi;
    Headers headers;
    if (!easy.h || !multi.h) return core::fail("nedostatek paměti");
    for (const auto& [k, v] : req.headers) {
        if (!headers.add(k + ": " + v)) return core::fail("nedostatek paměti");
    }
    // libcurl would otherwise add "Expect: 100-continue" to large bodies and wait for it.
    if (req.body && !headers.add("Expect:")) return core::fail("nedostatek paměti");

    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* h = easy.h;
    CappedBody sink(h, limits_.maxBody);
    RedirectGuard guard(h, req.url, req.body || req.header("Authorization"));
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.timeout.count()));
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    // Loopback never goes through a proxy from the environment.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    if (req.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (req.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
    }

    curl_multi_add_handle(multi.h, h);
    CURLcode rc = CURLE_OK;
    std::optional<core::Error> ended;
    for (;;) {
        int running = 0;
        if (CURLMcode mc = curl_multi_perform(multi.h, &running); mc != CURLM_OK) {
            curl_multi_remove_handle(multi.h, h);
            return std::unexpected(requestFailed(req, core::Error(curl_multi_strerror(mc))));
        }
        if (running == 0) {
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi.h, &left)) {
                if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
            }
            break;
        }
        if (ended = req.ctx.err(); ended) break;
        curl_multi_poll(multi.h, nullptr, 0, kPollMillis, nullptr);
    }
    curl_multi_remove_handle(multi.h, h);
    if (ended) return std::unexpected(requestFailed(req, *ended));
    if (sink.tooLarge) return std::unexpected(requestFailed(req, core::Error("odpověď je větší než " + sizeText(sink.max))));
    if (auto refused = guard.refusal()) return std::unexpected(requestFailed(req, *refused));
    if (rc != CURLE_OK) {
        std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        return std::unexpected(requestFailed(req, core::Error(text, kindOf(rc))));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return Response{static_cast<int>(status), std::move(sink.body)};
}

Context Client::limited(const Context& ctx) const { return Context::withTimeout(ctx, limits_.timeout); }

Result<void> Client::checkStatus(const Response& r, const Context& ctx) const {
    if (r.status >= 400) return std::unexpected(apiError(r.status, r.body, ctx));
    return {};
}

core::Error requestFailed(const Request& req, const core::Error& cause) {
    return core::Error::wrap(fmt::format("{} \"{}\": ", methodLabel(req.method), req.url), cause);
}

core::Error apiError(int status, std::string_view body, const Context& ctx) {
    ErrorBody eb;
    if (auto decoded = decode::decodeJSON<ErrorBody>(body, ctx)) eb = std::move(*decoded);
    for (const std::string* text : {&eb.Detail, &eb.HydraDescription, &eb.Message, &eb.Title}) {
        if (!core::trimSpace(*text).empty()) return core::Error(fmt::format("API chyba (HTTP {}): {}", status, *text));
    }
    return core::Error(fmt::format("API chyba (HTTP {})", status));
}

core::Error invalidAnswer(int status, const core::Error& cause) {
    return core::Error::wrap(fmt::format("neplatná odpověď API (HTTP {}): ", status), cause);
}

std::string escapePathSegment(std::string_view s) {
    return percentEncode(
        s,
        [](unsigned char c) {
            return unreservedByte(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
        },
        false);
}

std::string escapeQueryComponent(std::string_view s) { return percentEncode(s, unreservedByte, true); }

}  // namespace saldex::api
