#include <sys/utsname.h>

#include "platform/system_name.h"

namespace saldex::platform {

std::string systemName() {
    utsname u{};
    if (::uname(&u) != 0) return "neznámý systém";
    return std::string(u.sysname) + " " + u.release + " (" + u.machine + ")";
}

}  // namespace saldex::platform
