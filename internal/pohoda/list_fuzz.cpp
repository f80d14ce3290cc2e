// libFuzzer target: the listing document parser and the port recovery. Results are dropped:
// only crashes and hangs count.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pohoda/pohoda.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    (void)saldex::pohoda::parseList(in);
    (void)saldex::pohoda::extractPort(in);
    return 0;
}
