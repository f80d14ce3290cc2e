#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace saldex::frp {

std::uint32_t crc32c(std::string_view data);

// Writer of the snappy framing format: stream identifier once, then chunks of ≤ 64 KiB.
class SnappyFrameWriter {
public:
    // Appends the framed form of data to out.
    void encode(std::string_view data, std::string& out);

private:
    bool started_ = false;
};

// Reader of the snappy framing format; output is appended as whole chunks arrive.
class SnappyFrameReader {
public:
    core::Result<void> feed(std::string_view data, std::string& out);
    // True when no partial chunk is waiting (a clean end of stream).
    bool idle() const { return buf_.size() == off_; }

private:
    std::string buf_;
    std::size_t off_ = 0;
    bool started_ = false;
};

}  // namespace saldex::frp
