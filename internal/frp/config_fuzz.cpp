// libFuzzer target: the client document loader (template expansion, TOML, validation). The
// result is dropped: only crashes and hangs count.
#include <cstddef>
#include <cstdint>

#include "frp/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto env = [](const std::string& name) -> std::optional<std::string> {
        if (name == "PORT") return std::string("7000");
        return std::nullopt;
    };
    (void)saldex::frp::parseClientConfig(text, env);
    return 0;
}
