#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "secrets/store.h"

namespace saldex::secrets {

// The Secret Service through saldex-secret-store (Linux): every call starts the program for one
// request and its answer over its standard input and output, so that only that short-lived
// program maps libsecret and GLib. A program that cannot be started, fails or has not answered
// within limit (then it is killed) counts as an unreachable store: get() finds nothing, set()
// and remove() fail.
std::shared_ptr<Store> programStore(std::filesystem::path program, std::chrono::seconds limit);

}  // namespace saldex::secrets
