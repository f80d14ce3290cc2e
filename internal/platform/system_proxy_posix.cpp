#include "platform/system_proxy.h"

namespace saldex::platform {

// Desktops here keep their proxy in settings of their own (GNOME's, KDE's); the agent
// follows the environment's variables only.
SystemProxy systemProxy() { return {}; }

}  // namespace saldex::platform
