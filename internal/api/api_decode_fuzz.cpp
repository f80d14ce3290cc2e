// libFuzzer target: the decoding of the service's answers (every record, the
// collection pages and the error body) must never crash, hang or leak on any input; what
// they return is dropped.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace saldex::api;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto page = decode::decodeJson<Page<Company>>(text)) {
        for (const auto& c : page->items) (void)c.hasPohodaTunnel();
    }
    if (auto page = decode::decodeJson<Page<PohodaTunnel>>(text)) {
        for (const auto& t : page->items) (void)t.companyId();
    }
    (void)decode::decodeJson<PohodaTunnel>(text);
    (void)decode::decodeJson<TunnelCredentials>(text);
    (void)decode::decodeJson<ClientApplication>(text);
    (void)apiError(500, text);
    return 0;
}
