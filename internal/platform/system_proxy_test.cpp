#include "platform/system_proxy.h"

#include <gtest/gtest.h>

namespace saldex::platform {
namespace {

// The proxy server string as Internet Options and netsh write it.
TEST(ParseSystemProxy, ServersForEachScheme) {
    struct Case {
        const char* servers;
        std::string http;
        std::string https;
    };
    const Case cases[] = {
        {"proxy.firma.cz:3128", "http://proxy.firma.cz:3128", "http://proxy.firma.cz:3128"},
        {"PROXY.Firma.cz:8080", "http://proxy.firma.cz:8080", "http://proxy.firma.cz:8080"},
        {"proxy", "http://proxy:80", "http://proxy:80"},
        {"http://proxy:8080/", "http://proxy:8080", "http://proxy:8080"},
        {"10.0.0.1:3128", "http://10.0.0.1:3128", "http://10.0.0.1:3128"},
        {"[fd00::1]:3128", "http://[fd00::1]:3128", "http://[fd00::1]:3128"},
        {"http=web:80;https=secure:443", "http://web:80", "http://secure:443"},
        {"http=web:80 https=secure:443", "http://web:80", "http://secure:443"},
        {"HTTPS=secure:443", "", "http://secure:443"},
        {"http=web:80", "http://web:80", ""},
        {"ftp=f:21;socks=s:1080;https=secure:443", "", "http://secure:443"},
        // the first of several for a scheme
        {"http=a:1;http=b:2;https=c:3 https=d:4", "http://a:1", "http://c:3"},
        {"a:1;b:2", "http://a:1", "http://a:1"},
        // a scheme's own entry beats the one for all
        {"all:1;https=secure:2", "http://all:1", "http://secure:2"},
        {"https=secure:2;all:1", "http://all:1", "http://secure:2"},
        // entries nobody can use are passed over
        {"socks://s:1080;p:8080", "http://p:8080", "http://p:8080"},
        {"https=https://tls-proxy:443;p:8080", "http://p:8080", "http://p:8080"},
        {"p:0;p:65536;p:x;p:;:80;fd00::1:80;user:pw@p:80;[fd00::1;q:81", "http://q:81", "http://q:81"},
        {"", "", ""},
        {" ; ;", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.servers);
        auto p = parseSystemProxy(c.servers, "");
        EXPECT_EQ(p.http, c.http);
        EXPECT_EQ(p.https, c.https);
    }
}

TEST(ParseSystemProxy, BypassListEntriesAreKeptOnlyWithAProxy) {
    auto p = parseSystemProxy("p:8080", " *.Firma.cz;<local>,intranet ; http://wiki:8080 [fd00::2]:80\t.corp ;;");
    EXPECT_EQ(p.bypass, (std::vector<std::string>{"*.firma.cz", "<local>", "intranet", "wiki", "fd00::2", "*.corp"}));
    EXPECT_TRUE(parseSystemProxy("", "*.firma.cz").bypass.empty());
}

TEST(SystemProxyBypasses, HostsByTheListAndLoopbackAlways) {
    const SystemProxy p = parseSystemProxy("p:8080", "*.firma.cz;<local>;192.168.*;intra*.lan;exact.cz;[fd00::2]");
    const std::pair<const char*, bool> cases[] = {
        {"mail.firma.cz", true},
        {"a.b.FIRMA.cz", true},
        {"firma.cz", false},  // "*." asks for a name below it
        {"firmaXcz", true},   // "<local>": no dot
        {"server", true},
        {"SERVER", true},
        {"192.168.1.20", true},
        {"192.169.1.20", false},
        {"intranet.lan", true},
        {"intra.lan", true},
        {"intra.lan.evil.com", false},
        {"exact.cz", true},
        {"sub.exact.cz", false},
        {"[fd00::2]", true},
        {"fd00::2", true},
        {"fd00::3", false},  // no dot, but an address rather than a local name
        {"saldex.cz", false},
        {"localhost", true},
        {"127.0.0.1", true},
        {"127.1.2.3", true},
        {"[::1]", true},
        {"127.evil.com", false},
    };
    for (const auto& [host, direct] : cases) EXPECT_EQ(p.bypasses(host), direct) << host;
    // Loopback is direct with an empty list as well.
    const SystemProxy bare = parseSystemProxy("p:8080", "");
    EXPECT_TRUE(bare.bypasses("127.0.0.1"));
    EXPECT_FALSE(bare.bypasses("server"));
}

}  // namespace
}  // namespace saldex::platform
