/*
 * Parses the URL once and lets through whatever is unparsable, not http or loopback; what remains
 * is refused with an error naming the parsed host.
 */
#include "api/service_url.h"

#include <fmt/format.h>

#include "http/url.h"

namespace saldex::api {

core::Result<void> checkServiceUrl(std::string_view url) {
    auto p = http::parseUrl(url);
    if (!p || p->scheme != "http" || http::isLoopbackHost(p->host)) return {};
    return core::fail(fmt::format(
        "nešifrované spojení se službou „{}\" odmítnuto: heslo a tokeny by šly po síti čitelně. "
        "Nastavte SALDEX_URL na adresu https:// (http:// je dovoleno jen pro tento počítač).",
        p->host));
}

}  // namespace saldex::api
