#include <windows.h>
#include <winhttp.h>

#include "platform/system_proxy.h"
#include "platform/utf16_windows.h"

namespace saldex::platform {

// The settings as WinHTTP hands them over. Automatic detection (WPAD) and an
// autoconfiguration script are flags and a URL there, which are left out: with only
// those set, lpszProxy is empty and connections go direct.
SystemProxy systemProxy() {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG cfg{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&cfg)) return {};
    SystemProxy out;
    if (cfg.lpszProxy != nullptr)
        out = parseSystemProxy(narrow(cfg.lpszProxy), cfg.lpszProxyBypass != nullptr ? narrow(cfg.lpszProxyBypass) : "");
    for (wchar_t* s : {cfg.lpszProxy, cfg.lpszProxyBypass, cfg.lpszAutoConfigUrl})
        if (s != nullptr) GlobalFree(s);
    return out;
}

}  // namespace saldex::platform
