#pragma once

#include <memory>

#include "secrets/store.h"

namespace saldex::secrets {

// The user's secret store of this system: the Windows Credential Manager, or the
// Secret Service (GNOME Keyring, KWallet) elsewhere. When that service cannot be
// reached, set() fails with its error and get() finds nothing. On Linux the Secret Service is
// reached through saldex-secret-store beside the running program (secrets/program_store.h).
std::shared_ptr<Store> systemStore();

}  // namespace saldex::secrets
