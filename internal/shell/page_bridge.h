#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/shell.h"
#include "bridge/operations.h"
#include "shell/page_script.h"

namespace saldex::shell {

// Runs one call the page posted on the operation table; its id and answer reach answered on
// the shell's thread. A message of another shape is ignored: only our page posts here.
void servePageCall(const bridge::Operations& ops, std::string_view message, std::weak_ptr<app::Shell> shell,
                   std::function<void(long long id, const core::Result<nlohmann::json>& answer)> answered);
// The same, the answer as the script that hands it to the page.
void servePageCall(const bridge::Operations& ops, std::string_view message, std::weak_ptr<app::Shell> shell,
                   std::function<void(const std::string& script)> run);

}  // namespace saldex::shell
