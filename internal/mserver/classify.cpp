#include <fmt/format.h>

#include "core/strings.h"
#include "mserver/mserver.h"
#include "platform/charset.h"

namespace saldex::mserver {

std::string_view wireName(Outcome o) {
    switch (o) {
        case Outcome::Ok: return "ok";
        case Outcome::PortClosed: return "port_closed";
        case Outcome::BadCredentials: return "bad_credentials";
        case Outcome::IcoMismatch: return "ico_mismatch";
        case Outcome::NoRights: return "no_rights";
        case Outcome::Error: break;
    }
    return "error";
}

void to_json(nlohmann::json& j, const TestReport& r) {
    nlohmann::ordered_json o{{"outcome", wireName(r.outcome)}, {"ok", r.ok}, {"message", r.message}};
    if (!r.detail.empty()) o["detail"] = r.detail;
    j = o;
}

std::string escapeAttr(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string dataPackText(std::string_view escapedIco) {
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"Windows-1250\"?>\n"
        "<dat:dataPack version=\"2.0\" id=\"saldex-agent-test\" ico=\"{}\" application=\"Saldex Agent\" "
        "note=\"Test pripojeni\" xmlns:dat=\"{}\" xmlns:lst=\"{}\" xmlns:ftr=\"{}\">\n"
        "  <dat:dataPackItem id=\"test-invoice\" version=\"2.0\">\n"
        "    <lst:listInvoiceRequest version=\"2.0\" invoiceType=\"receivedInvoice\" invoiceVersion=\"2.0\">\n"
        "      <lst:limit>\n"
        "        <ftr:count>1</ftr:count>\n"
        "      </lst:limit>\n"
        "      <lst:requestInvoice>\n"
        "        <ftr:filter>\n"
        "          <ftr:dateFrom>2000-01-01</ftr:dateFrom>\n"
        "        </ftr:filter>\n"
        "      </lst:requestInvoice>\n"
        "    </lst:listInvoiceRequest>\n"
        "  </dat:dataPackItem>\n"
        "</dat:dataPack>",
        escapedIco, kNsData, kNsList, kNsFilter);
}

std::string decodeWin1250(std::string_view bytes) {
    return platform::decodeToUtf8(bytes, platform::Charset::Windows1250);
}

namespace {

// Decodes one UTF-8 sequence; a stray byte comes back as itself with length 1 and ok false.
struct Rune {
    char32_t cp;
    size_t len;
    bool ok;
};

Rune decodeRune(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    if (c < 0x80) return {c, 1, true};
    size_t n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return {c, 1, false};
    char32_t cp = c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80) return {c, 1, false};
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    return {cp, n, true};
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

const char* const kMsgOk = "Připojení k mServeru je v pořádku.";

}  // namespace

std::string lowerText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        Rune r = decodeRune(text, i);
        if (r.cp < 0x80) {
            char c = static_cast<char>(r.cp);
            out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        } else if (!r.ok) {
            out += text[i];
        } else {
            appendUtf8(out, platform::lowerRune(r.cp));
        }
        i += r.len;
    }
    return out;
}

std::string shorten(std::string_view text) {
    std::string_view t = core::trimSpace(text);
    constexpr size_t kMax = 500;
    if (t.size() <= kMax) return std::string(t);
    // Cut on a character boundary so that the detail stays valid UTF-8 for the UI.
    size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
    return std::string(t.substr(0, cut)) + "…";
}

std::string extractAttr(std::string_view text, std::string_view name) {
    std::string key = std::string(name) + "=\"";
    size_t at = text.find(key);
    if (at == std::string_view::npos) return "";
    size_t from = at + key.size();
    size_t end = text.find('"', from);
    if (end == std::string_view::npos) return "";
    return std::string(text.substr(from, end - from));
}

TestReport classifyXml(std::string_view text) {
    std::string low = lowerText(text);
    if (contains(low, "není určen pro tuto jednotku") || contains(low, "neni urcen pro tuto jednotku")) {
        return {Outcome::IcoMismatch, false, "IČO firmy v Saldexu neodpovídá IČO účetní jednotky otevřené v mServeru.",
                ""};
    }
    if ((contains(low, "nedostate") && contains(low, "práv")) || contains(low, "access denied") ||
        contains(low, "odepřen")) {
        return {Outcome::NoRights, false, "Uživatel nemá práva pro čtení agendy faktur.", ""};
    }
    if (contains(text, "state=\"error\"")) {
        std::string note = extractAttr(text, "note");
        return {Outcome::Error, false, note.empty() ? "mServer odmítl požadavek." : note, shorten(text)};
    }
    if (contains(text, "state=\"ok\"") || contains(low, "listinvoice") || contains(low, "responsepack")) {
        return {Outcome::Ok, true, kMsgOk, ""};
    }
    return {Outcome::Error, false, "Neočekávaná odpověď mServeru.", shorten(text)};
}

bool isConnRefused(const core::Error& err) {
    return err.is(core::ErrorKind::Unavailable) || err.is(core::ErrorKind::DeadlineExceeded);
}

}  // namespace saldex::mserver
