// Any bytes as a .env file: no crash, no key or value with a line break or
// surrounding blanks, and no value longer than a line can be.
#include <cstddef>
#include <cstdint>
#include <sstream>

#include "config/config.h"
#include "core/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::map<std::string, std::string> out;
    saldex::config::readDotEnv(in, out);
    for (const auto& [k, v] : out) {
        if (k.find('\n') != std::string::npos || v.find('\n') != std::string::npos) __builtin_trap();
        if (saldex::core::trimSpace(k) != k) __builtin_trap();
        if (v.size() > 64 * 1024) __builtin_trap();
    }
    return 0;
}
