/*
 * Answers accounting data packs over HTTP with the result that the unit's settings call for, and
 * keeps a log of the requests. A POST to /xml passes through answer(), which checks credentials,
 * rights and the company number in that order, and is then logged under a mutex that requests()
 * also takes. Refusals of access come as HTTP errors, while refusals about the data come as a
 * response pack with state "error". Text is built in UTF-8 and converted to Windows-1250 just
 * before it is sent.
 */
#include "standin/mserver_standin.h"

#include <openssl/evp.h>

#include "core/strings.h"
#include "platform/charset.h"
#include "standin/markup.h"

namespace saldex::standin {

namespace {

// Takes the first match anywhere in the text, without parsing the XML. The leading space in the
// key keeps "ico" from matching the end of a longer attribute name. A missing attribute and an
// unclosed quote both give "".
std::string attrValue(const std::string& text, const std::string& name) {
    std::string key = " " + name + "=\"";
    size_t at = text.find(key);
    if (at == std::string::npos) return "";
    size_t from = at + key.size();
    size_t end = text.find('"', from);
    if (end == std::string::npos) return "";
    std::string raw = text.substr(from, end - from), out;
    for (size_t i = 0; i < raw.size(); ++i) {
        bool matched = false;
        for (auto [ent, ch] : {std::pair{"&amp;", '&'}, {"&quot;", '"'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}}) {
            std::string_view e(ent);
            if (raw.compare(i, e.size(), e) == 0) {
                out += ch;
                // One less than the entity's length, as the loop adds the last step. Decoded text
                // is not scanned again: "&amp;lt;" becomes "&lt;", not "<".
                i += e.size() - 1;
                matched = true;
                break;
            }
        }
        if (!matched) out += raw[i];
    }
    return out;
}

// Only the note is escaped; state and inner go in as they are, so inner must be well-formed XML.
// The result is already encoded, so callers hand it to set_content and not to xmlAnswer, which
// would encode it a second time.
std::string responsePack(const std::string& state, const std::string& note, const std::string& inner) {
    std::string doc =
        "<?xml version=\"1.0\" encoding=\"Windows-1250\"?>\n"
        "<rsp:responsePack version=\"2.0\" id=\"saldex-agent-test\" state=\"" + state + "\" programVersion=\"standin\""
        " note=\"" + escapeMarkup(note) + "\" xmlns:rsp=\"http://www.stormware.cz/schema/version_2/response.xsd\""
        " xmlns:lst=\"http://www.stormware.cz/schema/version_2/list.xsd\">\n" + inner + "</rsp:responsePack>";
    auto bytes = platform::encodeFromUtf8(doc, platform::Charset::Windows1250);
    return bytes ? *bytes : doc;
}

void xmlAnswer(httplib::Response& res, int status, const std::string& utf8Doc) {
    res.status = status;
    auto bytes = platform::encodeFromUtf8(utf8Doc, platform::Charset::Windows1250);
    res.set_content(bytes ? *bytes : utf8Doc, "text/xml; charset=Windows-1250");
}

}  // namespace

std::string basicAuth(const std::string& user, const std::string& password) {
    std::string in = user + ":" + password;
    // Base64 makes 4 characters of each started group of 3 bytes: "admin:secret" has 12 bytes, so
    // 4 * (14 / 3) = 16. EVP_EncodeBlock also writes a closing NUL, which falls on the string's
    // own terminator.
    std::string out(4 * ((in.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(n));
    return "Basic " + out;
}

MserverStandin::MserverStandin(nlohmann::json unit) : unit_(std::move(unit)) {
    // Logged before the answer leaves, so a client that has its answer sees its request here.
    server_.Post("/xml", [this](const httplib::Request& req, httplib::Response& res) {
        answer(req, res);
        LoggedRequest r{req.method, req.path, {}, {}, req.body, res.status, std::chrono::steady_clock::now()};
        for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
        // Taken only for the append, after the entry is built, so a reader of the log does not
        // wait for an answer in progress.
        std::lock_guard lk(logMu_);
        log_.push_back(std::move(r));
    });
    // Only fires the signal and leaves stop() to the host, because this handler runs inside the
    // server that stop() would end.
    server_.Post("/_standin/stop", [this](const httplib::Request&, httplib::Response& res) {
        res.status = 204;
        stopRequested_.fire();
    });
}

// Stops serving before the members go: they are destroyed in reverse order, so the log and its
// mutex, which the handler uses, would otherwise go before serving_.
MserverStandin::~MserverStandin() { stop(); }

int MserverStandin::start(int port) {
    port_ = serving_.start(server_, port);
    return port_;
}

void MserverStandin::stop() { serving_.stop(); }

std::vector<LoggedRequest> MserverStandin::requests() const {
    std::lock_guard lk(logMu_);
    return log_;
}

void MserverStandin::answer(const httplib::Request& req, httplib::Response& res) {
    std::string expected = basicAuth(unit_.value("user", ""), unit_.value("password", ""));
    // A request without the header gives an empty string, which cannot match, since the expected
    // value starts with "Basic ".
    if (req.get_header_value("STW-Authorization") != expected) {
        xmlAnswer(res, 401, "<?xml version=\"1.0\" encoding=\"Windows-1250\"?>\n<error>Neautorizovaný přístup</error>");
        return;
    }
    std::string rights = unit_.value("rights", "full");
    if (rights == "forbidden") {
        xmlAnswer(res, 403, "<?xml version=\"1.0\" encoding=\"Windows-1250\"?>\n<error>Přístup zakázán</error>");
        return;
    }
    std::string pack = platform::decodeToUtf8(req.body, platform::Charset::Windows1250);
    std::string ico(core::trimSpace(attrValue(pack, "ico")));
    std::string unitIco(core::trimSpace(unit_.value("ico", "")));
    res.set_header("Content-Type", "text/xml; charset=Windows-1250");
    // Compared before the "none" rights, so a pack for another company gets this note even if the
    // user also lacks rights. Both sides are trimmed, so " 12345678 " matches "12345678".
    if (ico != unitIco) {
        res.set_content(responsePack("error", "Datový soubor s IČO " + ico + " není určen pro tuto jednotku.", ""),
                        "text/xml; charset=Windows-1250");
        return;
    }
    if (rights == "none") {
        res.set_content(responsePack("error", "Nedostatečná práva uživatele pro agendu Přijaté faktury.", ""),
                        "text/xml; charset=Windows-1250");
        return;
    }
    if (std::string note = unit_.value("errorNote", ""); !note.empty()) {
        res.set_content(responsePack("error", note, ""), "text/xml; charset=Windows-1250");
        return;
    }
    res.set_content(responsePack("ok", "",
                                 "  <rsp:responsePackItem version=\"2.0\" id=\"test-invoice\" state=\"ok\">\n"
                                 "    <lst:listInvoice version=\"2.0\" dateTimeStamp=\"2026-01-01T00:00:00\" "
                                 "state=\"ok\"/>\n"
                                 "  </rsp:responsePackItem>\n"),
                    "text/xml; charset=Windows-1250");
}

}  // namespace saldex::standin
