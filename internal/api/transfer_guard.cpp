#include "api/transfer_guard.h"

#include <fmt/format.h>

#include "config/service_url.h"

namespace saldex::api {

RedirectGuard::RedirectGuard(CURL* h, std::string_view url, bool carriesSecrets) : h_(h) {
    if (!carriesSecrets) return;
    origin_ = config::originOf(url);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, beforeRequest);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, this);
}

// Runs once the connection stands and before each request goes out on it, the first
// and every redirected one; the effective URL is then the one about to be asked.
int RedirectGuard::beforeRequest(void* self, char*, char*, int, int) {
    auto* g = static_cast<RedirectGuard*>(self);
    char* url = nullptr;
    curl_easy_getinfo(g->h_, CURLINFO_EFFECTIVE_URL, &url);
    auto origin = config::originOf(url != nullptr ? url : "");
    if (g->origin_ && origin == g->origin_) return CURL_PREREQFUNC_OK;
    g->refused_ = origin.value_or(url != nullptr ? url : "");
    return CURL_PREREQFUNC_ABORT;
}

std::optional<core::Error> RedirectGuard::refusal() const {
    if (!refused_) return std::nullopt;
    return core::Error(fmt::format(
        "přesměrování na jiný server „{}\" odmítnuto: přihlašovací údaje se posílají jen službě", *refused_));
}

CappedBody::CappedBody(CURL* h, size_t max) : max(max) {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
}

size_t CappedBody::write(char* data, size_t size, size_t n, void* self) {
    auto* sink = static_cast<CappedBody*>(self);
    size_t len = size * n;
    if (sink->body.size() + len > sink->max) {
        sink->tooLarge = true;
        return 0;  // aborts the transfer
    }
    sink->body.append(data, len);
    return len;
}

std::string sizeText(size_t bytes) {
    if (bytes >= (size_t{1} << 20) && bytes % (size_t{1} << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
    return fmt::format("{} B", bytes);
}

}  // namespace saldex::api
