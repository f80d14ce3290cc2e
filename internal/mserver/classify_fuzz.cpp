// libFuzzer target: decoding and classifying mServer answers; the result must stay valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mserver/mserver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace saldex::mserver;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    TestReport r = classifyXml(decodeWin1250(in));
    nlohmann::json j = r;
    (void)j.dump();  // throws (and so crashes the run) on invalid UTF-8
    // Only crashes count for the helpers.
    (void)extractAttr(in, "note");
    (void)escapeAttr(in);
    return 0;
}
