// Any bytes as state.json: decoding never fails, and what it decodes survives
// a write and a read unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/state_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace saldex::app;
    PersistedState st = decodeState(std::string(reinterpret_cast<const char*>(data), size));
    PersistedState again = decodeState(encodeState(st));
    // Bytes that are not UTF-8 in the path are replaced when written, so compare the rest.
    if (again.activeTunnels != st.activeTunnels || again.autostartInitialized != st.autostartInitialized) {
        __builtin_trap();
    }
    if (st.pohodaExePath.empty() != again.pohodaExePath.empty()) __builtin_trap();
    return 0;
}
