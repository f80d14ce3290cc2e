#include "diag/roots.h"

namespace saldex::diag {

void addSystemRoots(SSL_CTX* ctx) { SSL_CTX_set_default_verify_paths(ctx); }

}  // namespace saldex::diag
