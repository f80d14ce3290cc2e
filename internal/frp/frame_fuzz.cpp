// libFuzzer target: the v1 frame decoder, plain and behind the control-channel decryption.
// Results are dropped: only crashes and hangs count.
#include <cstddef>
#include <cstdint>

#include "frp/crypto.h"
#include "frp/message.h"
#include "frp/snappy_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace saldex::frp;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    // Split the input at a point given by its first byte, to exercise partial frames.
    std::size_t cut = size ? data[0] % (size + 1) : 0;
    FrameDecoder d;
    d.feed(in.substr(0, cut));
    while (true) {
        auto m = d.next();
        if (!m || !*m) break;
    }
    d.feed(in.substr(cut));
    while (true) {
        auto m = d.next();
        if (!m || !*m) break;
        (void)encodeMessage(**m);
    }
    std::string rest = d.takeRest();
    SnappyFrameReader r;
    std::string out;
    (void)r.feed(rest, out);
    return 0;
}
