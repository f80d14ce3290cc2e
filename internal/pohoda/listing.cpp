#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <pugixml.hpp>

#include "core/strings.h"
#include "core/app_name.h"
#include "log/log.h"
#include "platform/charset.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "pohoda/pohoda.h"

namespace saldex::pohoda {

namespace fs = std::filesystem;

void to_json(nlohmann::json& j, const Instance& in) {
    j = nlohmann::ordered_json{{"name", in.name}, {"running", in.running}, {"ico", in.ico},
                               {"year", in.year}, {"port", in.port},       {"uris", in.uris}};
}

void from_json(const nlohmann::json& j, Instance& in) {
    in.name = j.value("name", "");
    in.running = j.value("running", false);
    in.ico = j.value("ico", "");
    in.year = j.value("year", "");
    in.port = j.value("port", int64_t{0});
    in.uris = j.value("uris", std::vector<std::string>{});
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int64_t digitsValue(std::string_view d) {
    int64_t v = 0;
    for (char c : d) v = v * 10 + (c - '0');
    return v;
}

// "://[^/\s:]+:(\d{2,5})", leftmost match; written out because std::regex
// recurses per character and overflows the stack on long texts.
int64_t firstPattern(std::string_view t) {
    for (size_t at = t.find("://"); at != std::string_view::npos; at = t.find("://", at + 1)) {
        size_t i = at + 3, host = i;
        while (i < t.size() && t[i] != '/' && t[i] != ':' && !isSpace(t[i])) ++i;
        if (i == host || i >= t.size() || t[i] != ':') continue;
        size_t d = i + 1, e = d;
        while (e < t.size() && e - d < 5 && isDigit(t[e])) ++e;
        if (e - d >= 2) return digitsValue(t.substr(d, e - d));
    }
    return -1;
}

// ":(\d{2,5})/", leftmost match.
int64_t secondPattern(std::string_view t) {
    for (size_t at = t.find(':'); at != std::string_view::npos; at = t.find(':', at + 1)) {
        size_t d = at + 1, e = d;
        while (e < t.size() && isDigit(t[e])) ++e;
        size_t n = e - d;
        if (n >= 2 && n <= 5 && e < t.size() && t[e] == '/') return digitsValue(t.substr(d, n));
    }
    return -1;
}

int64_t urlPort(const std::string& text) {
    CURLU* u = curl_url();
    if (!u) return 0;
    int64_t port = 0;
    if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* p = nullptr;
        if (curl_url_get(u, CURLUPART_PORT, &p, 0) == CURLUE_OK && p) {
            std::string_view d(p);
            if (!d.empty() && d.size() <= 18 && std::all_of(d.begin(), d.end(), isDigit)) port = digitsValue(d);
            curl_free(p);
        }
    }
    curl_url_cleanup(u);
    return port;
}

// Direct character data of an element, entities and CDATA resolved.
std::string textOf(pugi::xml_node n) {
    std::string out;
    for (auto c : n.children()) {
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
    }
    return out;
}

std::string_view localName(const char* name) {
    std::string_view s(name);
    size_t colon = s.find(':');
    return colon == std::string_view::npos ? s : s.substr(colon + 1);
}

struct StringWriter : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

// The markup between the instance's tags, rebuilt from the parsed tree.
std::string innerMarkup(pugi::xml_node n) {
    StringWriter w;
    for (auto c : n.children()) c.print(w, "", pugi::format_raw | pugi::format_no_declaration);
    return w.out;
}

// The encoding label of the XML declaration, lowered; "" when there is none.
std::string declaredEncoding(std::string_view doc) {
    if (doc.starts_with("\xEF\xBB\xBF")) doc.remove_prefix(3);
    if (!doc.starts_with("<?xml")) return "";
    size_t end = doc.find("?>");
    std::string_view decl = doc.substr(0, end);
    size_t at = decl.find("encoding");
    if (at == std::string_view::npos) return "";
    size_t i = at + 8;
    while (i < decl.size() && isSpace(decl[i])) ++i;
    if (i >= decl.size() || decl[i] != '=') return "";
    ++i;
    while (i < decl.size() && isSpace(decl[i])) ++i;
    if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return "";
    char q = decl[i];
    size_t close = decl.find(q, i + 1);
    if (close == std::string_view::npos) return "";
    std::string label(decl.substr(i + 1, close - i - 1));
    for (auto& c : label) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return label;
}

const char* const kDebugCopy = "last-mservers.xml";
// Far beyond any listing; a file that grew past it is not a listing.
constexpr std::size_t kMaxListing = 16 << 20;

}  // namespace

int64_t extractPort(std::string_view text) {
    std::string t(core::trimSpace(text));
    if (t.empty()) return 0;
    if (int64_t p = urlPort(t); p > 0) return p;
    for (auto pattern : {firstPattern, secondPattern}) {
        int64_t p = pattern(t);
        if (p > 0) return p;
        // A match of 0 (or none) leaves it to the next pattern.
    }
    return 0;
}

core::Result<std::vector<Instance>> parseList(std::string_view bytes) {
    std::string label = declaredEncoding(bytes);
    std::string decoded;
    if (label == "windows-1250" || label == "cp1250" || label == "x-cp1250") {
        decoded = platform::decodeToUtf8(bytes, platform::Charset::Windows1250);
    } else if (label == "iso-8859-2" || label == "latin2") {
        decoded = platform::decodeToUtf8(bytes, platform::Charset::Iso8859_2);
    } else {
        decoded.assign(bytes);  // UTF-8, or a label we do not know: the bytes as they are
    }
    pugi::xml_document doc;
    auto res = doc.load_buffer(decoded.data(), decoded.size(), pugi::parse_default | pugi::parse_ws_pcdata,
                               pugi::encoding_utf8);
    if (!res) return core::fail(fmt::format("{} (offset {})", res.description(), res.offset));
    pugi::xml_node root = doc.document_element();
    if (!root) return core::fail("dokument nemá kořenový element");

    std::vector<Instance> out;
    for (auto inst : root.children()) {
        if (inst.type() != pugi::node_element || localName(inst.name()) != "instance") continue;
        Instance in;
        for (auto f : inst.children()) {
            if (f.type() != pugi::node_element) continue;
            auto name = localName(f.name());
            if (name == "name") {
                in.name = core::trimSpace(textOf(f));
            } else if (name == "running") {
                std::string r(core::trimSpace(textOf(f)));
                for (auto& c : r) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
                in.running = r == "true";
            } else if (name == "company") {
                for (auto g : f.children()) {
                    if (g.type() != pugi::node_element) continue;
                    if (localName(g.name()) == "ico") in.ico = core::trimSpace(textOf(g));
                    if (localName(g.name()) == "year") in.year = core::trimSpace(textOf(g));
                }
            } else if (name == "URIs") {
                for (auto g : f.children()) {
                    if (g.type() == pugi::node_element && localName(g.name()) == "URI") in.uris.push_back(textOf(g));
                }
            }
        }
        for (const auto& uri : in.uris) {
            if (int64_t p = extractPort(uri); p > 0) {
                in.port = p;
                break;
            }
        }
        if (in.port == 0) in.port = extractPort(innerMarkup(inst));
        out.push_back(std::move(in));
    }
    return out;
}

void saveDebugXml(std::string_view bytes) {
    // Windows names the folder in AppData; elsewhere the user's configuration
    // folder, beside the state file, takes its place.
    fs::path dir;
    const std::string appData = platform::getEnv("AppData").value_or("");
    if (auto p = platform::pathFromUtf8(appData); p && !appData.empty()) {
        dir = *p;
    } else if (auto cfg = platform::userConfigDir()) {
        dir = *cfg;
    } else {
        return;
    }
    // A copy for support only: without it nothing else changes, so a failure goes to the log.
    const fs::path copy = dir / core::kAppName / kDebugCopy;
    if (auto saved = platform::writeFileOwnerOnly(copy, bytes); !saved)
        log::warning(fmt::format("Kopii výpisu mServerů nelze uložit do {}: {}", platform::pathToUtf8(copy),
                                 saved.error().text()));
}

core::Result<std::vector<Instance>> Installation::list(const core::Context& ctx) const {
    auto exe = locate();
    if (!exe) return core::fail(exe.error());
    auto tmp = platform::createTempFile(platform::tempDir(), "pohoda-mservers-", ".xml");
    if (!tmp) return core::fail(tmp.error());
    struct Remove {
        fs::path p;
        ~Remove() {
            std::error_code ec;
            fs::remove(p, ec);
        }
    } remove{*tmp};

    auto program = platform::pathFromUtf8(*exe);
    if (!program) return core::fail(program.error());
    auto run = platform::runCollect(ctx, *program, {"/http", "list:xml", platform::pathToUtf8(*tmp)});
    if (run.error) {
        return core::fail(core::Error(fmt::format("Pohoda.exe /http list:xml selhalo: {} ({})", run.error->text(),
                                                  core::trimSpace(run.output)),
                                      run.error->kind()));
    }
    auto bytes = platform::readRegularFile(*tmp, kMaxListing);
    if (!bytes) return core::fail(core::Error::wrap("výstup list:xml nelze přečíst: ", bytes.error()));
    saveDebugXml(*bytes);
    auto list = parseList(*bytes);
    if (!list) return core::fail(core::Error::wrap("neplatný XML výstup mServerů: ", list.error()));
    return list;
}

std::string quote(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\x{:02x}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

core::Result<core::Signal> Installation::startBackground(asio::io_context& io, const std::string& name) const {
    auto exe = locate();
    if (!exe) return core::fail(exe.error());
    auto program = platform::pathFromUtf8(*exe);
    if (!program) return core::fail(program.error());
    auto st = platform::startDetached(io, *program, {"/http", "start", name});
    if (!st) return core::fail(core::Error::wrap(fmt::format("spuštění mServeru {} selhalo: ", quote(name)), st.error()));
    return st->exited;
}

}  // namespace saldex::pohoda
