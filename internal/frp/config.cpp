#include "frp/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <toml++/toml.h>

#include "core/strings.h"
#include "platform/files.h"

namespace saldex::frp {

namespace {

constexpr std::size_t kMaxDocument = 1 << 20;

// Reads typed values out of a table, matching keys ASCII case-insensitively as
// frp does, and remembers the first type error.
class Reader {
public:
    Reader(const toml::table* t, std::string path, std::string* err) : t_(t), path_(std::move(path)), err_(err) {}

    const toml::node* find(std::string_view key) const {
        if (!t_) return nullptr;
        for (auto&& [k, v] : *t_)
            if (core::equalFold(k.str(), key)) return &v;
        return nullptr;
    }
    bool has(std::string_view key) const { return find(key) != nullptr; }

    Reader sub(std::string_view key) const {
        const toml::node* n = find(key);
        if (n && !n->is_table()) fault(key, "tabulka");
        return Reader(n ? n->as_table() : nullptr, full(key) + ".", err_);
    }

    void str(std::string_view key, std::string& out) const {
        if (auto* n = find(key)) {
            if (auto v = n->value<std::string>(); v && n->is_string())
                out = *v;
            else
                fault(key, "text");
        }
    }
    void integer(std::string_view key, std::int64_t& out) const {
        if (auto* n = find(key)) {
            if (n->is_integer())
                out = n->as_integer()->get();
            else
                fault(key, "celé číslo");
        }
    }
    void boolean(std::string_view key, bool& out) const {
        if (auto* n = find(key)) {
            if (n->is_boolean())
                out = n->as_boolean()->get();
            else
                fault(key, "true nebo false");
        }
    }
    void strings(std::string_view key, std::vector<std::string>& out) const {
        if (auto* n = find(key)) {
            const toml::array* a = n->as_array();
            if (!a) return fault(key, "pole textů");
            out.clear();
            for (auto&& e : *a) {
                if (!e.is_string()) return fault(key, "pole textů");
                out.push_back(*e.value<std::string>());
            }
        }
    }
    void stringMap(std::string_view key, std::map<std::string, std::string>& out) const {
        if (auto* n = find(key)) {
            const toml::table* t = n->as_table();
            if (!t) return fault(key, "tabulka textů");
            for (auto&& [k, v] : *t) {
                if (!v.is_string()) return fault(key, "tabulka textů");
                out[std::string(k.str())] = *v.value<std::string>();
            }
        }
    }

    std::string full(std::string_view key) const { return path_ + std::string(key); }

private:
    void fault(std::string_view key, std::string_view want) const {
        if (err_->empty()) *err_ = fmt::format("klíč „{}\": očekáváno {}", full(key), want);
    }

    const toml::table* t_;
    std::string path_;
    std::string* err_;
};

std::unexpected<core::Error> refuse(std::string_view what) {
    return core::fail(fmt::format("{} tento klient tunelu nepodporuje", what));
}

bool validBandwidth(std::string_view s) {
    if (s.size() < 3) return false;
    auto unit = s.substr(s.size() - 2);
    if (unit != "MB" && unit != "KB") return false;
    auto num = std::string(s.substr(0, s.size() - 2));
    char* end = nullptr;
    std::strtod(num.c_str(), &end);
    return !num.empty() && end == num.c_str() + num.size();
}

core::Result<void> readAuth(const Reader& root, AuthConfig& auth, std::string& err) {
    Reader a = root.sub("auth");
    a.str("method", auth.method);
    a.str("token", auth.token);
    std::vector<std::string> scopes;
    a.strings("additionalScopes", scopes);
    if (!err.empty()) return core::fail(err);
    if (auth.method.empty()) auth.method = "token";
    if (auth.method == "oidc") return refuse("Ověření „auth.method = \"oidc\"\"");
    if (auth.method != "token") return core::fail(fmt::format("neplatná hodnota auth.method „{}\" (token nebo oidc)", auth.method));
    for (const auto& s : scopes) {
        if (s == "HeartBeats")
            auth.heartBeatsScope = true;
        else if (s == "NewWorkConns")
            auth.newWorkConnsScope = true;
        else
            return core::fail(fmt::format("neplatná hodnota v auth.additionalScopes „{}\" (HeartBeats nebo NewWorkConns)", s));
    }
    if (a.has("tokenSource")) {
        Reader ts = a.sub("tokenSource");
        std::string type;
        ts.str("type", type);
        if (!err.empty()) return core::fail(err);
        if (!auth.token.empty()) return core::fail("auth.token a auth.tokenSource nelze zadat zároveň");
        // The document comes from the network: it may neither start a program nor have a local file read.
        if (type == "exec")
            return core::fail("auth.tokenSource typu „exec\" je odmítnut: konfigurace tunelu nesmí spouštět programy");
        if (type == "file")
            return core::fail("auth.tokenSource typu „file\" je odmítnut: konfigurace tunelu nesmí číst místní soubory");
        return core::fail(fmt::format("neplatný typ auth.tokenSource „{}\"", type));
    }
    if (a.sub("oidc").has("tokenSource")) return refuse("Ověření auth.oidc");
    return {};
}

core::Result<void> readTransport(const Reader& root, TransportConfig& tr, std::string& err, const EnvLookup& env) {
    Reader t = root.sub("transport");
    std::string wire;
    t.str("protocol", tr.protocol);
    t.str("wireProtocol", wire);
    t.boolean("tcpMux", tr.tcpMux);
    t.integer("tcpMuxKeepaliveInterval", tr.tcpMuxKeepaliveInterval);
    std::int64_t hbInterval = 0, hbTimeout = 0;
    t.integer("heartbeatInterval", hbInterval);
    t.integer("heartbeatTimeout", hbTimeout);
    tr.poolCount = 0;
    t.integer("poolCount", tr.poolCount);
    tr.dialServerTimeout = 0;
    t.integer("dialServerTimeout", tr.dialServerTimeout);
    tr.dialServerKeepalive = 0;
    t.integer("dialServerKeepalive", tr.dialServerKeepalive);
    t.str("connectServerLocalIP", tr.connectServerLocalIp);
    t.str("proxyURL", tr.proxyUrl);
    Reader tls = t.sub("tls");
    tls.boolean("enable", tr.tls.enable);
    tls.boolean("disableCustomTLSFirstByte", tr.tls.disableCustomTlsFirstByte);
    tls.str("serverName", tr.tls.serverName);
    tls.str("certFile", tr.tls.certFile);
    tls.str("keyFile", tr.tls.keyFile);
    tls.str("trustedCaFile", tr.tls.trustedCaFile);
    if (!err.empty()) return core::fail(err);

    if (tr.protocol.empty()) tr.protocol = "tcp";
    if (tr.protocol == "kcp" || tr.protocol == "quic" || tr.protocol == "websocket" || tr.protocol == "wss")
        return refuse(fmt::format("Přenos „transport.protocol = \"{}\"\"", tr.protocol));
    if (tr.protocol != "tcp")
        return core::fail(fmt::format("neplatná hodnota transport.protocol „{}\"", tr.protocol));
    if (wire == "v2") return refuse("Protokol „transport.wireProtocol = \"v2\"\"");
    if (!wire.empty() && wire != "v1")
        return core::fail(fmt::format("neplatná hodnota transport.wireProtocol „{}\" (v1 nebo v2)", wire));
    if (tr.tcpMuxKeepaliveInterval == 0) tr.tcpMuxKeepaliveInterval = 30;
    tr.heartbeatInterval = hbInterval != 0 ? hbInterval : (tr.tcpMux ? -1 : 30);
    tr.heartbeatTimeout = hbTimeout != 0 ? hbTimeout : (tr.tcpMux ? -1 : 90);
    if (tr.heartbeatInterval > 0 && tr.heartbeatTimeout > 0 && tr.heartbeatTimeout < tr.heartbeatInterval)
        return core::fail("transport.heartbeatTimeout nesmí být kratší než transport.heartbeatInterval");
    if (tr.poolCount == 0) tr.poolCount = 1;
    if (tr.dialServerTimeout == 0) tr.dialServerTimeout = 10;
    if (tr.dialServerKeepalive == 0) tr.dialServerKeepalive = 7200;
    if (tr.proxyUrl.empty())
        if (auto p = env("http_proxy")) tr.proxyUrl = *p;
    if (!tr.proxyUrl.empty() && tr.proxyUrl.rfind("http://", 0) != 0) {
        auto scheme = tr.proxyUrl.substr(0, tr.proxyUrl.find(':'));
        return refuse(fmt::format("Proxy „{}\" (transport.proxyURL; jen http://)", scheme));
    }
    return {};
}

// A proxy as written, before filtering decides whether it is validated at all.
struct RawProxy {
    ProxyConfig p;
    bool enabled = true;
    std::string plugin;
    std::string health;
};

core::Result<RawProxy> readProxy(const toml::table& t, std::size_t index, std::string& err) {
    Reader r(&t, fmt::format("proxies[{}].", index), &err);
    RawProxy raw;
    ProxyConfig& p = raw.p;
    r.str("name", p.name);
    r.str("type", p.type);
    r.str("localIP", p.localIp);
    r.integer("localPort", p.localPort);
    r.integer("remotePort", p.remotePort);
    r.strings("customDomains", p.customDomains);
    r.str("subdomain", p.subdomain);
    r.strings("locations", p.locations);
    r.str("httpUser", p.httpUser);
    r.str("httpPassword", p.httpPassword);
    r.str("hostHeaderRewrite", p.hostHeaderRewrite);
    r.sub("requestHeaders").stringMap("set", p.requestHeaders);
    r.sub("responseHeaders").stringMap("set", p.responseHeaders);
    r.str("routeByHTTPUser", p.routeByHttpUser);
    r.str("secretKey", p.secretKey);
    r.strings("allowUsers", p.allowUsers);
    r.stringMap("metadatas", p.metadatas);
    r.stringMap("annotations", p.annotations);
    Reader lb = r.sub("loadBalancer");
    lb.str("group", p.group);
    lb.str("groupKey", p.groupKey);
    Reader tr = r.sub("transport");
    tr.boolean("useEncryption", p.useEncryption);
    tr.boolean("useCompression", p.useCompression);
    tr.str("bandwidthLimit", p.bandwidthLimit);
    tr.str("bandwidthLimitMode", p.bandwidthLimitMode);
    tr.str("proxyProtocolVersion", p.proxyProtocolVersion);
    r.sub("plugin").str("type", raw.plugin);
    r.sub("healthCheck").str("type", raw.health);
    r.boolean("enabled", raw.enabled);
    if (!err.empty()) return core::fail(err);
    static const std::set<std::string> known = {"tcp", "udp", "http", "https", "tcpmux", "stcp", "xtcp", "sudp"};
    if (!known.contains(p.type))
        return core::fail(fmt::format("proxy „{}\": neznámý typ „{}\"", p.name, p.type));
    if (!p.bandwidthLimit.empty() && !validBandwidth(p.bandwidthLimit))
        return core::fail(fmt::format("proxy „{}\": neplatné transport.bandwidthLimit „{}\" (číslo s MB nebo KB)", p.name,
                                      p.bandwidthLimit));
    return raw;
}

core::Result<void> validateProxy(RawProxy& raw) {
    ProxyConfig& p = raw.p;
    const std::string& plugin = raw.plugin;
    const std::string& health = raw.health;
    auto where = fmt::format("proxy „{}\"", p.name);
    if (p.name.empty()) return core::fail("proxy bez jména (name)");
    if (p.type == "udp" || p.type == "sudp" || p.type == "xtcp" || p.type == "tcpmux")
        return refuse(fmt::format("{}: typ „{}\"", where, p.type));
    if (!plugin.empty()) return refuse(fmt::format("{}: plugin „{}\"", where, plugin));
    if (!health.empty()) {
        if (health != "tcp" && health != "http")
            return core::fail(fmt::format("{}: neplatný healthCheck.type „{}\"", where, health));
        return refuse(fmt::format("{}: healthCheck", where));
    }
    if (p.localIp.empty()) p.localIp = "127.0.0.1";
    if (p.localPort < 1 || p.localPort > 65535)
        return core::fail(fmt::format("{}: localPort {} mimo rozsah 1–65535", where, p.localPort));
    // 0 asks frps to pick the port.
    if (p.type == "tcp" && (p.remotePort < 0 || p.remotePort > 65535))
        return core::fail(fmt::format("{}: remotePort {} mimo rozsah 0–65535", where, p.remotePort));
    if (p.proxyProtocolVersion != "" && p.proxyProtocolVersion != "v1" && p.proxyProtocolVersion != "v2")
        return core::fail(fmt::format("{}: neplatné transport.proxyProtocolVersion „{}\" (v1 nebo v2)", where,
                                      p.proxyProtocolVersion));
    if (p.bandwidthLimitMode.empty()) p.bandwidthLimitMode = "client";
    if (p.bandwidthLimitMode != "client" && p.bandwidthLimitMode != "server")
        return core::fail(fmt::format("{}: neplatné transport.bandwidthLimitMode „{}\" (client nebo server)", where,
                                      p.bandwidthLimitMode));
    if (!p.bandwidthLimit.empty() && p.bandwidthLimitMode == "client")
        return refuse(fmt::format("{}: omezení rychlosti na straně klienta (transport.bandwidthLimit)", where));
    if ((p.type == "http" || p.type == "https") && p.subdomain.empty() && p.customDomains.empty())
        return core::fail(fmt::format("{}: typ {} potřebuje subdomain nebo customDomains", where, p.type));
    return {};
}

}  // namespace

core::Result<ClientConfig> parseClientConfig(std::string_view rawText, const EnvLookup& env) {
    auto text = expandTemplate(rawText, env);
    if (!text) return core::fail(text.error());
    toml::table doc;
    try {
        doc = toml::parse(*text);
    } catch (const toml::parse_error& e) {
        return core::fail(fmt::format("chyba TOML na řádku {}: {}", e.source().begin.line, e.description()));
    }
    std::string err;
    Reader root(&doc, "", &err);
    ClientConfig c;
    root.str("serverAddr", c.serverAddr);
    root.integer("serverPort", c.serverPort);
    root.str("user", c.user);
    root.str("clientID", c.clientId);
    root.boolean("loginFailExit", c.loginFailExit);
    root.strings("start", c.start);
    root.stringMap("metadatas", c.metadatas);
    std::vector<std::string> includes;
    root.strings("includes", includes);
    std::string logLevel, dnsServer, virtualNet;
    std::int64_t webPort = 0;
    root.sub("log").str("level", logLevel);
    root.sub("webServer").integer("port", webPort);
    root.str("dnsServer", dnsServer);
    root.sub("virtualNet").str("address", virtualNet);
    if (!err.empty()) return core::fail(err);

    if (!includes.empty())
        return core::fail("includes jsou odmítnuty: konfigurace tunelu nesmí načítat místní soubory");
    if (c.serverAddr.empty()) c.serverAddr = "0.0.0.0";
    if (c.serverPort == 0) c.serverPort = 7000;
    if (c.serverPort < 0 || c.serverPort > 65535)
        return core::fail(fmt::format("serverPort {} mimo rozsah 1–65535", c.serverPort));
    static const std::set<std::string> levels = {"", "trace", "debug", "info", "warn", "error"};
    if (!levels.contains(logLevel)) return core::fail(fmt::format("neplatná hodnota log.level „{}\"", logLevel));
    if (webPort < 0 || webPort > 65535) return core::fail(fmt::format("webServer.port {} mimo rozsah 0–65535", webPort));
    if (webPort > 0) return refuse("Správcovské rozhraní (webServer.port)");
    if (!dnsServer.empty()) return refuse("Vlastní DNS server (dnsServer)");
    if (!virtualNet.empty()) return refuse("Virtuální síť (virtualNet)");
    if (auto r = readAuth(root, c.auth, err); !r) return core::fail(r.error());
    if (auto r = readTransport(root, c.transport, err, env); !r) return core::fail(r.error());

    std::vector<RawProxy> all;
    if (auto* n = root.find("proxies")) {
        const toml::array* arr = n->as_array();
        if (!arr) return core::fail("klíč „proxies\": očekáváno pole tabulek");
        for (std::size_t i = 0; i < arr->size(); ++i) {
            const toml::table* t = (*arr)[i].as_table();
            if (!t) return core::fail("klíč „proxies\": očekáváno pole tabulek");
            auto p = readProxy(*t, i, err);
            if (!p) return core::fail(p.error());
            all.push_back(std::move(*p));
        }
    }
    std::set<std::string> names;
    for (const auto& raw : all)
        if (!raw.p.name.empty() && !names.insert(raw.p.name).second)
            return core::fail(fmt::format("proxy „{}\" je uvedena dvakrát", raw.p.name));
    std::set<std::string> start(c.start.begin(), c.start.end());
    auto kept = [&](const std::string& name, bool enabled) { return (start.empty() || start.contains(name)) && enabled; };
    for (auto& raw : all) {
        if (!kept(raw.p.name, raw.enabled)) continue;
        if (auto r = validateProxy(raw); !r) return core::fail(r.error());
        c.proxies.push_back(std::move(raw.p));
    }
    std::sort(c.proxies.begin(), c.proxies.end(), [](const auto& a, const auto& b) { return a.name < b.name; });

    if (auto* n = root.find("visitors")) {
        const toml::array* arr = n->as_array();
        if (!arr) return core::fail("klíč „visitors\": očekáváno pole tabulek");
        for (auto&& v : *arr) {
            Reader r(v.as_table(), "visitors.", &err);
            std::string name;
            bool enabled = true;
            r.str("name", name);
            r.boolean("enabled", enabled);
            if (!err.empty()) return core::fail(err);
            if (kept(name, enabled)) return refuse(fmt::format("Návštěvník (visitors) „{}\"", name));
        }
    }
    return c;
}

core::Result<ClientConfig> loadClientConfig(const std::filesystem::path& file, const EnvLookup& env) {
    auto text = platform::readRegularFile(file, kMaxDocument);
    if (!text) return core::fail(core::Error::wrap("konfiguraci nelze načíst: ", text.error()));
    return parseClientConfig(*text, env);
}

}  // namespace saldex::frp
