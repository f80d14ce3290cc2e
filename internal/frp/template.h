#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace saldex::frp {

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The process environment.
std::optional<std::string> processEnv(const std::string& name);

// Renders the {{ .Envs.NAME }} form of frpc 0.70's configuration templates, with {{- / -}} trimming and
// "<no value>" for a variable that is not set. Any other action is refused: a
// document from the network gets no template language beyond reading variables.
// Only variables named FRP_… are read; any other name renders as one that is
// not set, so a document cannot carry the agent's own secrets (the OAuth client
// secret, paths of the user) to the server.
core::Result<std::string> expandTemplate(std::string_view text, const EnvLookup& env);

}  // namespace saldex::frp
