#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "frp/config.h"
#include "frp/testing_support.h"

namespace saldex::frp {
namespace {

EnvLookup fakeEnv(std::map<std::string, std::string> vars) {
    return [vars](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

const std::string kBase = "serverAddr = \"127.0.0.1\"\nauth.token = \"t\"\n";
const std::string kProxy = "[[proxies]]\nname = \"m\"\ntype = \"tcp\"\nlocalPort = 4444\n";

struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: valid
    std::function<void(const ClientConfig&)> check;
};

TEST(Config, Table) {
    const Case cases[] = {
        {"defaults with tcpMux", kBase + kProxy, nullptr,
         [](const ClientConfig& c) {
             EXPECT_EQ(c.serverPort, 7000);
             EXPECT_TRUE(c.loginFailExit);
             EXPECT_TRUE(c.transport.tcpMux);
             EXPECT_TRUE(c.transport.tls.enable);
             EXPECT_TRUE(c.transport.tls.disableCustomTlsFirstByte);
             EXPECT_EQ(c.transport.heartbeatInterval, -1);
             EXPECT_EQ(c.transport.heartbeatTimeout, -1);
             EXPECT_EQ(c.transport.tcpMuxKeepaliveInterval, 30);
             EXPECT_EQ(c.transport.poolCount, 1);
             EXPECT_EQ(c.transport.dialServerTimeout, 10);
             ASSERT_EQ(c.proxies.size(), 1u);
             EXPECT_EQ(c.proxies[0].localIp, "127.0.0.1");
             EXPECT_EQ(c.proxies[0].localPort, 4444);
         }},
        {"heartbeat defaults without tcpMux, zero means default", kBase + "transport.tcpMux = false\ntransport.poolCount = 0\n",
         nullptr,
         [](const ClientConfig& c) {
             EXPECT_EQ(c.transport.heartbeatInterval, 30);
             EXPECT_EQ(c.transport.heartbeatTimeout, 90);
             EXPECT_EQ(c.transport.poolCount, 1);
         }},
        {"explicit false kept, keys case-insensitive",
         kBase + "LoginFailExit = false\n[transport]\nTLS.enable = false\nTLS.DisableCustomTLSFirstByte = false\n", nullptr,
         [](const ClientConfig& c) {
             EXPECT_FALSE(c.loginFailExit);
             EXPECT_FALSE(c.transport.tls.enable);
             EXPECT_FALSE(c.transport.tls.disableCustomTlsFirstByte);
         }},
        {"unknown keys ignored", kBase + "someFutureKey = 1\n[webServer]\naddr = \"127.0.0.1\"\n" + kProxy + "shiny = true\n",
         nullptr, [](const ClientConfig& c) { EXPECT_EQ(c.proxies.size(), 1u); }},
        {"start and enabled filter, sorted by name",
         kBase + "start = [\"b\", \"a\", \"gone\"]\n" +
             "[[proxies]]\nname = \"b\"\ntype = \"tcp\"\nlocalPort = 1\n[[proxies]]\nname = \"a\"\ntype = \"tcp\"\nlocalPort = 1\n"
             "[[proxies]]\nname = \"c\"\ntype = \"udp\"\n"
             "[[proxies]]\nname = \"d\"\ntype = \"tcp\"\nenabled = false\nlocalPort = 99999\n",
         nullptr,
         [](const ClientConfig& c) {
             ASSERT_EQ(c.proxies.size(), 2u);
             EXPECT_EQ(c.proxies[0].name, "a");
             EXPECT_EQ(c.proxies[1].name, "b");
         }},
        {"enabled cannot bring back what start removed",
         kBase + "start = [\"a\"]\n[[proxies]]\nname = \"a\"\ntype = \"tcp\"\nenabled = false\n[[proxies]]\nname = \"b\"\ntype = \"tcp\"\nenabled = true\n",
         nullptr, [](const ClientConfig& c) { EXPECT_TRUE(c.proxies.empty()); }},
        {"per-proxy transport and http fields",
         kBase + "[[proxies]]\nname = \"w\"\ntype = \"http\"\ncustomDomains = [\"a.example\"]\nlocalPort = 80\n"
                 "transport.useEncryption = true\ntransport.useCompression = true\ntransport.proxyProtocolVersion = \"v2\"\n",
         nullptr,
         [](const ClientConfig& c) {
             ASSERT_EQ(c.proxies.size(), 1u);
             EXPECT_TRUE(c.proxies[0].useEncryption);
             EXPECT_TRUE(c.proxies[0].useCompression);
             EXPECT_EQ(c.proxies[0].proxyProtocolVersion, "v2");
             EXPECT_EQ(c.proxies[0].customDomains, std::vector<std::string>{"a.example"});
         }},
        {"http_proxy becomes the default proxyURL", kBase, nullptr,
         [](const ClientConfig& c) { EXPECT_EQ(c.transport.proxyUrl, "http://127.0.0.1:3128"); }},
        {"template", "serverAddr = \"  {{- .Envs.FRP_ADDR -}}  \"\nserverPort = {{ .Envs.FRP_PORT }}\nuser = \"{{ .Envs.FRP_MISSING }}\"\n", nullptr,
         [](const ClientConfig& c) {
             EXPECT_EQ(c.serverAddr, "127.0.0.9");
             EXPECT_EQ(c.serverPort, 7100);
             EXPECT_EQ(c.user, "<no value>");
         }},
        // What reaches the server in the login (user, metas) must not be the agent's own environment.
        {"template reads only FRP_ variables",
         "user = \"{{ .Envs.OAUTH_CLIENT_SECRET }}\"\nmetadatas.home = \"{{ .Envs.HOME }}\"\n"
         "metadatas.lower = \"{{ .Envs.frp_ADDR }}\"\nmetadatas.own = \"{{ .Envs.FRP_ADDR }}\"\n",
         nullptr,
         [](const ClientConfig& c) {
             EXPECT_EQ(c.user, "<no value>");
             EXPECT_EQ(c.metadatas, (std::map<std::string, std::string>{
                                        {"home", "<no value>"}, {"lower", "<no value>"}, {"own", "127.0.0.9"}}));
         }},
        // errors
        {"toml syntax", "serverAddr = \n", "chyba TOML na řádku 1", {}},
        {"wrong type", "serverPort = \"7000\"\n", "klíč „serverPort\": očekáváno celé číslo", {}},
        {"template other action", "a = \"{{ range .Envs }}\"\n", "akce „{{range .Envs}}\" není podporována", {}},
        {"template unclosed", "a = \"{{ .Envs.X\"\n", "neuzavřená akce", {}},
        {"template trim markers overlapping", "a = \"{{- -}}\"\n", "akce „{{-}}\" není podporována", {}},
        {"exec token source", kBase.substr(0, kBase.find("auth")) + "auth.tokenSource.type = \"exec\"\nauth.tokenSource.exec.command = \"/bin/true\"\n",
         "„exec\" je odmítnut", {}},
        {"token and token source", kBase + "auth.tokenSource.type = \"file\"\n", "nelze zadat zároveň", {}},
        {"includes", kBase + "includes = [\"./confd/*.toml\"]\n", "includes jsou odmítnuty", {}},
        {"oidc", "auth.method = \"oidc\"\n", "oidc", {}},
        {"bad auth method", "auth.method = \"magic\"\n", "neplatná hodnota auth.method", {}},
        {"bad scope", "auth.additionalScopes = [\"Everything\"]\n", "auth.additionalScopes „Everything\"", {}},
        {"kcp", "transport.protocol = \"kcp\"\n", "„transport.protocol = \"kcp\"\" tento klient tunelu nepodporuje", {}},
        {"quic", "transport.protocol = \"quic\"\n", "nepodporuje", {}},
        {"websocket", "transport.protocol = \"websocket\"\n", "nepodporuje", {}},
        {"unknown protocol", "transport.protocol = \"carrier-pigeon\"\n", "neplatná hodnota transport.protocol", {}},
        {"wire v2", "transport.wireProtocol = \"v2\"\n", "wireProtocol = \"v2\"", {}},
        {"heartbeat timeout below interval", "transport.heartbeatInterval = 30\ntransport.heartbeatTimeout = 10\n",
         "heartbeatTimeout", {}},
        {"socks proxy", "transport.proxyURL = \"socks5://127.0.0.1:1080\"\n", "Proxy „socks5\"", {}},
        {"log level", "log.level = \"loud\"\n", "log.level", {}},
        {"admin web server", "webServer.port = 7400\n", "webServer.port", {}},
        {"udp proxy", kBase + "[[proxies]]\nname = \"u\"\ntype = \"udp\"\n", "proxy „u\": typ „udp\"", {}},
        {"xtcp proxy", kBase + "[[proxies]]\nname = \"x\"\ntype = \"xtcp\"\n", "typ „xtcp\"", {}},
        {"unknown proxy type even when disabled",
         kBase + "[[proxies]]\nname = \"x\"\ntype = \"teleport\"\nenabled = false\n", "neznámý typ „teleport\"", {}},
        {"plugin", kBase + "[[proxies]]\nname = \"p\"\ntype = \"tcp\"\nplugin.type = \"socks5\"\n", "plugin „socks5\"", {}},
        {"visitor", kBase + "[[visitors]]\nname = \"v\"\ntype = \"stcp\"\nserverName = \"s\"\nbindPort = 1\n",
         "Návštěvník (visitors) „v\"", {}},
        {"duplicate names, one disabled",
         kBase + kProxy + "[[proxies]]\nname = \"m\"\ntype = \"tcp\"\nenabled = false\n", "„m\" je uvedena dvakrát", {}},
        {"empty proxy name", kBase + "[[proxies]]\ntype = \"tcp\"\n", "bez jména", {}},
        {"local port range", kBase + "[[proxies]]\nname = \"m\"\ntype = \"tcp\"\nlocalPort = 70000\n", "localPort 70000", {}},
        {"local port 0", kBase + "[[proxies]]\nname = \"m\"\ntype = \"tcp\"\nlocalPort = 0\n",
         "proxy „m\": localPort 0 mimo rozsah 1–65535", {}},
        {"local port missing", kBase + "[[proxies]]\nname = \"m\"\ntype = \"tcp\"\n", "proxy „m\": localPort 0", {}},
        {"remote port above range", kBase + kProxy + "remotePort = 99999\n",
         "proxy „m\": remotePort 99999 mimo rozsah 0–65535", {}},
        {"remote port negative", kBase + kProxy + "remotePort = -7\n", "proxy „m\": remotePort -7 mimo rozsah 0–65535", {}},
        {"remote port 0 lets frps pick, 65535 and local 65535 fit",
         kBase + "[[proxies]]\nname = \"a\"\ntype = \"tcp\"\nlocalPort = 65535\nremotePort = 0\n"
                 "[[proxies]]\nname = \"b\"\ntype = \"tcp\"\nlocalPort = 1\nremotePort = 65535\n",
         nullptr,
         [](const ClientConfig& c) {
             ASSERT_EQ(c.proxies.size(), 2u);
             EXPECT_EQ(c.proxies[0].remotePort, 0);
             EXPECT_EQ(c.proxies[1].remotePort, 65535);
         }},
        {"http without domains", kBase + "[[proxies]]\nname = \"h\"\ntype = \"http\"\nlocalPort = 80\n", "subdomain nebo customDomains", {}},
        {"bandwidth unit", kBase + "[[proxies]]\nname = \"b\"\ntype = \"tcp\"\ntransport.bandwidthLimit = \"10GB\"\n",
         "bandwidthLimit „10GB\"", {}},
        {"client-side bandwidth limit", kBase + "[[proxies]]\nname = \"b\"\ntype = \"tcp\"\nlocalPort = 1\ntransport.bandwidthLimit = \"1MB\"\n",
         "omezení rychlosti", {}},
        {"proxy protocol version", kBase + "[[proxies]]\nname = \"p\"\ntype = \"tcp\"\nlocalPort = 1\ntransport.proxyProtocolVersion = \"v3\"\n",
         "proxyProtocolVersion „v3\"", {}},
    };
    auto env = fakeEnv({{"FRP_ADDR", "127.0.0.9"},
                        {"FRP_PORT", "7100"},
                        {"ADDR", "127.0.0.8"},
                        {"HOME", "/home/ucetni"},
                        {"OAUTH_CLIENT_SECRET", "s3cret"},
                        {"http_proxy", "http://127.0.0.1:3128"}});
    // Every case runs: a failure names its case and does not hide the ones after it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parseClientConfig(c.text, env);
        if (!c.error) {
            EXPECT_TRUE(r) << r.error().text();
            if (r) c.check(*r);
            continue;
        }
        EXPECT_FALSE(r);
        if (!r) {
            EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
        }
    }
}

TEST(Config, TokenFileIsRefusedAndMissingFile) {
    testutil::TempDir dir;
    std::ofstream(dir / "token") << "  s3cret\n";
    auto r = parseClientConfig("auth.tokenSource.type = \"file\"\nauth.tokenSource.file.path = " + testing::tomlPath(dir / "token") + "\n",
                               fakeEnv({}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "auth.tokenSource typu „file\" je odmítnut: konfigurace tunelu nesmí číst místní soubory");

    std::ofstream(dir / "c.toml") << kBase << kProxy;
    auto loaded = loadClientConfig(dir / "c.toml", fakeEnv({}));
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(loaded->proxies.size(), 1u);
    auto missing = loadClientConfig(dir / "nope.toml", fakeEnv({}));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().text().find("nelze otevřít"), std::string::npos);
}

}  // namespace
}  // namespace saldex::frp
