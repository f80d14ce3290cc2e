#pragma once

#include <cstddef>

namespace saldex::shell {

// The application icon: 256×256 PNG with transparency, drawn from icon.svg at build time.
extern const unsigned char kIconPng[];
extern const std::size_t kIconPngSize;

}  // namespace saldex::shell
