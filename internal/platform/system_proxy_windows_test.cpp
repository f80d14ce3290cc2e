#include "platform/system_proxy.h"

#include <gtest/gtest.h>

#include "testutil/system_proxy_windows.h"

namespace saldex::platform {
namespace {

using testutil::ScopedSystemProxy;

// What the user set in Internet Options, as WinHTTP hands it over.
TEST(SystemProxyWindows, ReadsTheUsersFixedProxyOnly) {
    struct Case {
        const char* name;
        std::string servers, bypass;
        DWORD flags;
        std::string scriptUrl;
        std::string http, https;
        std::vector<std::string> bypassList;
    };
    constexpr DWORD direct = ScopedSystemProxy::kDirect, manual = ScopedSystemProxy::kManual,
                    script = ScopedSystemProxy::kScript, detect = ScopedSystemProxy::kAutoDetect;
    const Case cases[] = {
        {"one for all", "proxy.firma.cz:3128", "<local>;*.firma.cz", direct | manual, "", "http://proxy.firma.cz:3128",
         "http://proxy.firma.cz:3128", {"<local>", "*.firma.cz"}},
        {"per scheme", "http=web:80;https=secure:8443", "", direct | manual, "", "http://web:80", "http://secure:8443", {}},
        {"manual beside automatic detection", "proxy:8080", "", direct | manual | detect, "", "http://proxy:8080",
         "http://proxy:8080", {}},
        {"written but switched off", "proxy:8080", "<local>", direct, "", "", "", {}},
        {"only a script", "", "", direct | script, "http://wpad.firma.cz/proxy.pac", "", "", {}},
        {"only automatic detection", "", "", direct | detect, "", "", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedSystemProxy set(c.servers, c.bypass, c.flags, c.scriptUrl);
        auto p = systemProxy();
        EXPECT_EQ(p.http, c.http);
        EXPECT_EQ(p.https, c.https);
        EXPECT_EQ(p.bypass, c.bypassList);
    }
}

}  // namespace
}  // namespace saldex::platform
