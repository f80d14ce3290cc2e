#pragma once

#include <openssl/ssl.h>

namespace saldex::diag {

// The authorities the agent's HTTP client trusts: OpenSSL's default store, and on Windows
// the system's root store, as libcurl's native CA option reads it.
void addSystemRoots(SSL_CTX* ctx);

}  // namespace saldex::diag
