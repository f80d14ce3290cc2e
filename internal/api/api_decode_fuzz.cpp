// libFuzzer target: the decoding of the service's answers (every record, the
// collection pages and the error body) must never crash, hang or leak on any input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace saldex::api;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto page = decode::decodeJSON<Page<Company>>(text)) {
        for (const auto& c : page->Items) (void)c.HasPohodaTunnel();
    }
    if (auto page = decode::decodeJSON<Page<PohodaTunnel>>(text)) {
        for (const auto& t : page->Items) (void)t.CompanyID();
    }
    (void)decode::decodeJSON<PohodaTunnel>(text);
    (void)decode::decodeJSON<TunnelCredentials>(text);
    (void)decode::decodeJSON<ClientApplication>(text);
    (void)apiError(500, text);
    return 0;
}
