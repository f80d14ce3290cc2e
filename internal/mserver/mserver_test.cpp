/*
 * Runs mserver::test() over real loopback connections, checks what it reports and what it sent,
 * and then calls the helpers, classifyXml() and portOpen() directly. MserverStandin answers from a
 * JSON unit and logs its requests, while RawServer runs a handler given by the test, for odd
 * statuses, bodies and delays. Both give the port that the test puts into Params before the call.
 * The expected messages are written out in full, so a changed wording in the code has to be
 * changed here too.
 */
#include "mserver/mserver.h"

#include <asio.hpp>
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "platform/charset.h"
#include "standin/mserver_standin.h"
#include "testutil/ports.h"
#include "testutil/scoped_env.h"
#include "testutil/server_thread.h"

namespace saldex::mserver {

// gtest names an outcome in a failure as the front-end does.
void PrintTo(Outcome o, std::ostream* os) { *os << wireName(o); }

namespace {

using testutil::freePort;  // nothing listens there

using namespace std::chrono_literals;
using core::Context;
using nlohmann::json;

// Each call starts a fresh limit of 30 seconds, longer than the 15 of kClientTimeout, so a hanging
// exchange ends by the client limit before this context does.
Context ctx30() { return Context::withTimeout(Context::background(), 30s); }

// Tests that need another unit change a copy. The accented password puts bytes above 127 into the
// credentials, so the header checks cover them too.
const json kUnit = {{"ico", "12345678"}, {"user", "admin"}, {"password", "tajné"}};

const char* const kRefusedMsg =
    "mServer na portu {} neodpovídá. Zkontrolujte, že je Pohoda mServer spuštěný a poslouchá na tomto portu.";

// Fills in the port the way portClosed() formats it: for port 4444 "{}" becomes "4444". The rest
// must match that function's text to the byte.
std::string refusedMsg(int port) {
    std::string m = kRefusedMsg;
    return m.replace(m.find("{}"), 2, std::to_string(port));
}

// One unit setup with one set of parameters. unitChanges holds just the keys that differ from
// kUnit, and hasDetail asks whether a detail is there, not what it says.
struct UnitCase {
    const char* name;
    json unitChanges;
    Params params;  // Port is filled in
    Outcome outcome;
    std::string message;
    bool hasDetail;
};

class AgainstSimulatedMserver : public ::testing::TestWithParam<UnitCase> {};

TEST_P(AgainstSimulatedMserver, GivesTheOutcome) {
    const auto& c = GetParam();
    json unit = kUnit;
    // The merge replaces keys by name and keeps the others, so {"rights": "none"} still leaves the
    // IČO, user and password of kUnit in place.
    unit.update(c.unitChanges);
    standin::MserverStandin m(unit);
    int port = m.start();
    ASSERT_GT(port, 0);
    Params p = c.params;
    p.port = port;
    TestReport r = mserver::test(ctx30(), p);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.ok, c.outcome == Outcome::Ok);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(!r.detail.empty(), c.hasDetail) << r.detail;
}

// "forbidden" and "missing_rights" share an outcome but not a message: the first is the text
// test() gives for HTTP 403, the second the one classifyXml() gives for an answer that denies
// access. They cover separate branches.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, AgainstSimulatedMserver,
    ::testing::Values(
        UnitCase{"ok", json::object(), {0, "admin", "tajné", "12345678"}, Outcome::Ok,
                 "Připojení k mServeru je v pořádku.", false},
        UnitCase{"ico_with_spaces_ok", json::object(), {0, "admin", "tajné", " 12345678 "}, Outcome::Ok,
                 "Připojení k mServeru je v pořádku.", false},
        UnitCase{"bad_password", json::object(), {0, "admin", "spatne", "12345678"}, Outcome::BadCredentials,
                 "Nesprávné uživatelské jméno nebo heslo k mServeru.", false},
        UnitCase{"empty_credentials", json::object(), {0, "", "", "12345678"}, Outcome::BadCredentials,
                 "Nesprávné uživatelské jméno nebo heslo k mServeru.", false},
        UnitCase{"forbidden", {{"rights", "forbidden"}}, {0, "admin", "tajné", "12345678"}, Outcome::NoRights,
                 "Uživatel nemá dostatečná práva v mServeru.", false},
        UnitCase{"wrong_unit", json::object(), {0, "admin", "tajné", "87654321"}, Outcome::IcoMismatch,
                 "IČO firmy v Saldexu neodpovídá IČO účetní jednotky otevřené v mServeru.", false},
        UnitCase{"missing_rights", {{"rights", "none"}}, {0, "admin", "tajné", "12345678"}, Outcome::NoRights,
                 "Uživatel nemá práva pro čtení agendy faktur.", false},
        UnitCase{"error_state", {{"errorNote", "Účetní jednotka je uzavřena."}}, {0, "admin", "tajné", "12345678"},
                 Outcome::Error, "Účetní jednotka je uzavřena.", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DataPackTest, SendsTheDataPackAndHeaders) {
    json unit = kUnit;
    unit["ico"] = "A&B\"C";
    standin::MserverStandin m(unit);
    int port = m.start();
    ASSERT_GT(port, 0);
    TestReport r = mserver::test(ctx30(), {port, "admin", "tajné", "A&B\"C"});
    EXPECT_EQ(r.outcome, Outcome::Ok) << r.message;
    auto log = m.requests();
    ASSERT_EQ(log.size(), 1u);
    const auto& req = log[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/xml");
    auto header = [&](const char* k) {
        auto it = req.headers.find(k);
        return it == req.headers.end() ? std::string("<none>") : it->second;
    };
    EXPECT_EQ(header("Content-Type"), "text/xml; charset=Windows-1250");
    EXPECT_EQ(header("Accept"), "text/xml");
    EXPECT_EQ(header("STW-Application"), "Saldex Agent");
    EXPECT_EQ(header("STW-Authorization"), standin::basicAuth("admin", "tajné"));
    EXPECT_EQ(header("Authorization"), standin::basicAuth("admin", "tajné"));
    // The body is the template in Windows-1250 with the escaped IČO.
    EXPECT_EQ(platform::decodeToUtf8(req.body, platform::Charset::Windows1250), dataPackText("A&amp;B&quot;C"));
    // The comparison above has dataPackText() on its expected side, so a mistake inside it would
    // go unnoticed there. These literals check parts of the body independently.
    EXPECT_NE(req.body.find("ico=\"A&amp;B&quot;C\""), std::string::npos);
    EXPECT_NE(req.body.find("xmlns:dat=\"http://www.stormware.cz/schema/version_2/data.xsd\""), std::string::npos);
    EXPECT_EQ(req.body.back(), '>');  // no line break after the last element
}

TEST(DataPackTest, EmptyCredentialsAreSentAsTheColonAlone) {
    standin::MserverStandin m(kUnit);
    int port = m.start();
    (void)mserver::test(ctx30(), {port, "", "", "12345678"});  // only the request counts
    auto log = m.requests();
    ASSERT_EQ(log.size(), 1u);
    // Empty name and password leave ":" alone, the byte 0x3A. Its bits, 001110 and 10 filled up
    // with zeros, are the letters O and g, and two = pad the group to four.
    EXPECT_EQ(log[0].headers.find("STW-Authorization")->second, "Basic Og==");
}

TEST(DataPackTest, NeverGoesThroughAProxy) {
    standin::MserverStandin m(kUnit);
    int port = m.start();
    // Nothing listens on the proxy's port, so a request sent that way would be refused and come
    // back as PortClosed instead of Ok.
    int deadProxy = freePort();
    std::string proxy = "http://127.0.0.1:" + std::to_string(deadProxy);
    testutil::ScopedEnv env;
    for (const char* v : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) env.set(v, proxy);
    TestReport r = mserver::test(ctx30(), {port, "admin", "tajné", "12345678"});
    EXPECT_EQ(r.outcome, Outcome::Ok) << r.detail;
}

TEST(DataPackTest, NoPortMeansNoTraffic) {
    TestReport r = mserver::test(ctx30(), {0, "admin", "x", "1"});
    EXPECT_EQ(r, (TestReport{Outcome::Error, false, "Není zadaný port mServeru.", ""}));
    EXPECT_EQ(mserver::test(ctx30(), {-5, "admin", "x", "1"}).message, "Není zadaný port mServeru.");
}

// The body is encoded before the connection, so the failure shows as Error with the encoder's text
// in the detail. Had the call got as far as connecting, the free port would have made it
// PortClosed.
TEST(DataPackTest, IcoThatWindows1250LacksCannotBeSent) {
    TestReport r = mserver::test(ctx30(), {freePort(), "admin", "x", "日本"});
    EXPECT_EQ(r.outcome, Outcome::Error);
    EXPECT_EQ(r.message, "Nepodařilo se sestavit dotaz.");
    EXPECT_FALSE(r.detail.empty());
}

TEST(DataPackTest, RefusedConnectionSaysTheServerDoesNotAnswer) {
    int port = freePort();
    TestReport r = mserver::test(ctx30(), {port, "admin", "x", "1"});
    EXPECT_EQ(r.outcome, Outcome::PortClosed);
    EXPECT_EQ(r.message, refusedMsg(port));
    EXPECT_EQ(r.detail, "spojení odmítnuto: localhost:" + std::to_string(port));
}

// A server for answers that the simulated mServer never gives.
class RawServer {
public:
    explicit RawServer(std::function<void(const httplib::Request&, httplib::Response&)> h) {
        srv_.Post("/xml", std::move(h));
        port_ = serving_.start(srv_);
    }
    int port() const { return port_; }

private:
    // Members are destroyed in reverse order, so serving_ goes first, while the server it runs
    // still exists. srv_ has to stay declared before it.
    httplib::Server srv_;
    testutil::ServerThread serving_;
    int port_;
};

TEST(DataPackTest, ClientLimitCountsAsNotAnswering) {
    // The handler waits for this signal, at most 60 seconds, so the 300 ms client limit passes
    // first, with most of the context's 30 seconds left.
    core::Signal release;
    RawServer slow([release](const httplib::Request&, httplib::Response& res) {
        release.wait(Context::withTimeout(Context::background(), 60s));
        res.set_content("<x state=\"ok\"/>", "text/xml");
    });
    TestReport r = mserver::test(ctx30(), {slow.port(), "a", "b", "1"}, 300ms);
    release.fire();
    EXPECT_EQ(r.outcome, Outcome::PortClosed);
    EXPECT_EQ(r.message, refusedMsg(slow.port()));
    EXPECT_FALSE(r.detail.empty());
}

TEST(DataPackTest, EndedContextDeadlineCountsAsNotAnswering) {
    RawServer slow([](const httplib::Request&, httplib::Response&) {});
    auto ctx = Context::withTimeout(Context::background(), 200ms);
    // The handler answers at once here; the context already ended before the call.
    ctx.waitFor(1s);
    TestReport r = mserver::test(ctx, {slow.port(), "a", "b", "1"});
    // The server would have answered, yet the message is the one for a silent port: the kind of
    // the error decides, and isConnRefused() counts a passed deadline.
    EXPECT_EQ(r.outcome, Outcome::PortClosed);
    EXPECT_EQ(r.message, refusedMsg(slow.port()));
    EXPECT_NE(r.detail.find("vypršel časový limit"), std::string::npos) << r.detail;
}

TEST(DataPackTest, DeadlineEndingDuringTheExchangeIsTheContextsError) {
    core::Signal release;
    RawServer slow([release](const httplib::Request&, httplib::Response&) {
        release.wait(Context::withTimeout(Context::background(), 60s));
    });
    // Here the context's 300 ms run out before the 15-second default of clientLimit. The detail
    // has to name the deadline, which shows that the context's error reaches the report.
    TestReport r = mserver::test(Context::withTimeout(Context::background(), 300ms), {slow.port(), "a", "b", "1"});
    release.fire();
    EXPECT_EQ(r.outcome, Outcome::PortClosed);
    EXPECT_EQ(r.message, refusedMsg(slow.port()));
    EXPECT_NE(r.detail.find("vypršel časový limit"), std::string::npos) << r.detail;
}

TEST(DataPackTest, CancelledContextIsAnotherTransportError) {
    RawServer s([](const httplib::Request&, httplib::Response&) {});
    auto ctx = Context::withCancel(Context::background());
    ctx.cancel();
    TestReport r = mserver::test(ctx, {s.port(), "a", "b", "1"});
    // isConnRefused() turns down the Cancelled kind, so portClosed() picks its general message.
    // The outcome stays PortClosed either way.
    EXPECT_EQ(r.outcome, Outcome::PortClosed);
    EXPECT_EQ(r.message, "Nepodařilo se spojit s mServerem.");
    EXPECT_NE(r.detail.find("operace byla zrušena"), std::string::npos) << r.detail;
}

struct RawCase {
    const char* name;
    int status;
    std::string body;
    Outcome outcome;
    std::string message;
    std::string detail;  // "*" = anything not empty
};

class OddAnswers : public ::testing::TestWithParam<RawCase> {};

TEST_P(OddAnswers, AreClassified) {
    const auto& c = GetParam();
    RawServer s([&c](const httplib::Request&, httplib::Response& res) {
        res.status = c.status;
        if (!c.body.empty()) res.set_content(c.body, "text/xml");
    });
    TestReport r = mserver::test(ctx30(), {s.port(), "a", "b", "1"});
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.message, c.message);
    if (c.detail == "*") {
        EXPECT_FALSE(r.detail.empty());
    } else {
        EXPECT_EQ(r.detail, c.detail);
    }
    EXPECT_NO_THROW((void)json(r).dump());  // whatever came in, the UI gets valid JSON
}

const std::string k600(600, 'x');
// A full MiB of blanks stands before the element, so the bytes up to kMaxAnswerBytes hold blanks
// alone. They trim to nothing, which is why the two_mib case expects an empty detail.
const std::string kBig = std::string(kMaxAnswerBytes, ' ') + "<rsp:x state=\"ok\"/>" + std::string(kMaxAnswerBytes, ' ');

// Statuses from 400 up, other than 401 and 403, give the HTTP message and a shortened body; 204
// goes on to classifyXml() with an empty text. The binary case passes its length, 13, because its
// first byte is NUL and would otherwise end the string at once. In the Windows-1250 case \xED is í
// and \xE8 is č, and the literal is split after \xE8 so that the e of "en" isn't read as another
// hex digit.
INSTANTIATE_TEST_SUITE_P(
    Answers, OddAnswers,
    ::testing::Values(
        RawCase{"status500_long", 500, k600, Outcome::Error, "mServer vrátil chybu HTTP 500.", std::string(500, 'x') + "…"},
        RawCase{"status404_short", 404, "  nenalezeno  ", Outcome::Error, "mServer vrátil chybu HTTP 404.", "nenalezeno"},
        RawCase{"status204_empty", 204, "", Outcome::Error, "Neočekávaná odpověď mServeru.", ""},
        RawCase{"unrecognised", 200, "hello", Outcome::Error, "Neočekávaná odpověď mServeru.", "hello"},
        // Only the first MiB is read, so the accepting state beyond it is never seen.
        RawCase{"two_mib", 200, kBig, Outcome::Error, "Neočekávaná odpověď mServeru.", ""},
        RawCase{"binary", 200, std::string("\x00\x81\xff\xfe\x01\x98garbage", 13), Outcome::Error,
                "Neočekávaná odpověď mServeru.", "*"},
        // UTF-8 bytes read as Windows-1250 still carry the ASCII markers.
        RawCase{"utf8_answer", 200, "<rsp:responsePack state=\"ok\" note=\"Účet\"/>", Outcome::Ok,
                "Připojení k mServeru je v pořádku.", ""},
        RawCase{"cp1250_wrong_unit", 200, "<r state=\"error\" note=\"Soubor nen\xED ur\xE8" "en pro tuto jednotku\"/>",
                Outcome::IcoMismatch, "IČO firmy v Saldexu neodpovídá IČO účetní jednotky otevřené v mServeru.", ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct ClassifyCase {
    const char* name;
    std::string text;
    Outcome outcome;
    std::string message;
};

class Classify : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(Classify, Rules) {
    const auto& c = GetParam();
    TestReport r = classifyXml(c.text);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.message, c.message);
}

// The cases fix the order of the rules: a wrong unit and denied access both win over state="ok" in
// the same text. Those phrases match in capitals too, and the wrong unit also without accents,
// while STATE="ERROR" in capitals doesn't count as an error state. Missing rights need more than
// the stem "nedostate": "nedostatek místa" stays Ok. An error state with an empty or absent note
// falls back to a fixed message.
INSTANTIATE_TEST_SUITE_P(
    Texts, Classify,
    ::testing::Values(
        ClassifyCase{"wrong_unit_caps", "DATOVÝ SOUBOR NENÍ URČEN PRO TUTO JEDNOTKU", Outcome::IcoMismatch,
                     "IČO firmy v Saldexu neodpovídá IČO účetní jednotky otevřené v mServeru."},
        ClassifyCase{"wrong_unit_ascii", "Neni urcen pro tuto jednotku state=\"ok\"", Outcome::IcoMismatch,
                     "IČO firmy v Saldexu neodpovídá IČO účetní jednotky otevřené v mServeru."},
        ClassifyCase{"denied_caps_beats_ok", "<r state=\"ok\">PŘÍSTUP ODEPŘEN</r>", Outcome::NoRights,
                     "Uživatel nemá práva pro čtení agendy faktur."},
        ClassifyCase{"insufficient_rights", "Nedostatečná PRÁVA", Outcome::NoRights,
                     "Uživatel nemá práva pro čtení agendy faktur."},
        ClassifyCase{"only_nedostate", "nedostatek místa state=\"ok\"", Outcome::Ok,
                     "Připojení k mServeru je v pořádku."},
        ClassifyCase{"access_denied", "Access Denied", Outcome::NoRights, "Uživatel nemá práva pro čtení agendy faktur."},
        ClassifyCase{"state_case_sensitive", "<responsePack STATE=\"ERROR\"/>", Outcome::Ok,
                     "Připojení k mServeru je v pořádku."},
        ClassifyCase{"empty_note", "<r state=\"error\" note=\"\" x=\"y\"/>", Outcome::Error, "mServer odmítl požadavek."},
        ClassifyCase{"note_in_longer_name", "<r state=\"error\" footnote=\"první\" note=\"druhá\"/>", Outcome::Error,
                     "první"},
        ClassifyCase{"no_note", "<r state=\"error\"/>", Outcome::Error, "mServer odmítl požadavek."},
        ClassifyCase{"list_invoice", "<LST:LISTINVOICE/>", Outcome::Ok, "Připojení k mServeru je v pořádku."},
        ClassifyCase{"empty", "", Outcome::Error, "Neočekávaná odpověď mServeru."}),
    [](const auto& info) { return std::string(info.param.name); });

// Text that already looks escaped is escaped again, so an XML reader gets back exactly what was
// passed in. The & of an entity made here must stay as it is, or "<" would end up as "&amp;lt;".
// The apostrophe needs no escape, since the data pack encloses the value in double quotes.
TEST(Helpers, EscapeAttrInOnePass) {
    EXPECT_EQ(escapeAttr("a&b\"c<d>e'f"), "a&amp;b&quot;c&lt;d&gt;e'f");
    EXPECT_EQ(escapeAttr("&amp;"), "&amp;amp;");
    EXPECT_EQ(escapeAttr(""), "");
}

// The value comes back raw, entities included. An empty result can mean an unterminated or
// single-quoted attribute as well as an empty one, so a caller can't tell these apart.
TEST(Helpers, ExtractAttr) {
    EXPECT_EQ(extractAttr("<a note=\"x &amp; y\"/>", "note"), "x &amp; y");
    EXPECT_EQ(extractAttr("<a note=\"unterminated", "note"), "");
    EXPECT_EQ(extractAttr("<a note='single'/>", "note"), "");
}

TEST(Helpers, ShortenCutsOnCharacterBoundary) {
    EXPECT_EQ(shorten("  abc \n"), "abc");
    // 500 bytes is the longest text kept whole. A cut text can come out longer, up to 503 bytes,
    // because "…" takes three in UTF-8.
    EXPECT_EQ(shorten(std::string(500, 'a')), std::string(500, 'a'));
    // 499 ASCII bytes then a two-byte letter: byte 500 would split it.
    std::string s = std::string(499, 'a') + "čččč";
    EXPECT_EQ(shorten(s), std::string(499, 'a') + "…");
}

TEST(Helpers, IsConnRefusedGoesByKindNotText) {
    using core::Error;
    using core::ErrorKind;
    EXPECT_TRUE(isConnRefused(Error("x", ErrorKind::DeadlineExceeded)));
    EXPECT_TRUE(isConnRefused(Error("x", ErrorKind::Unavailable)));
    EXPECT_FALSE(isConnRefused(Error("operace byla zrušena", ErrorKind::Cancelled)));
    EXPECT_FALSE(isConnRefused(Error("certifikát serveru není důvěryhodný: localhost", ErrorKind::Other)));
    // Wording alone decides nothing.
    EXPECT_FALSE(isConnRefused(Error("connection refused")));
    EXPECT_FALSE(isConnRefused(Error("timeout")));
}

TEST(Helpers, OutcomesKeepTheirWireNames) {
    const std::pair<Outcome, const char*> cases[] = {
        {Outcome::Ok, "ok"},
        {Outcome::PortClosed, "port_closed"},
        {Outcome::BadCredentials, "bad_credentials"},
        {Outcome::IcoMismatch, "ico_mismatch"},
        {Outcome::NoRights, "no_rights"},
        {Outcome::Error, "error"},
    };
    // The names are spelled out above rather than taken from wireName(), so a rename fails here
    // before it reaches a front-end that branches on them.
    for (const auto& [outcome, name] : cases) {
        EXPECT_EQ(wireName(outcome), name);
        EXPECT_EQ(json(TestReport{outcome, false, "m", ""})["outcome"], name);
    }
}

TEST(Helpers, ResultJsonLeavesOutEmptyDetail) {
    // Whole objects are compared, so a "detail" key with an empty string would fail too; the order
    // of the keys doesn't matter.
    EXPECT_EQ(json(TestReport{Outcome::Ok, true, "m", ""}), json::parse(R"({"outcome":"ok","ok":true,"message":"m"})"));
    EXPECT_EQ(json(TestReport{Outcome::Error, false, "m", "d"}),
              json::parse(R"({"outcome":"error","ok":false,"message":"m","detail":"d"})"));
}

TEST(PortOpen, TellsListeningFromClosed) {
    standin::MserverStandin m(kUnit);
    int port = m.start();
    EXPECT_TRUE(portOpen(ctx30(), port));
    EXPECT_FALSE(portOpen(ctx30(), freePort()));
    EXPECT_FALSE(portOpen(ctx30(), 0));
    EXPECT_FALSE(portOpen(ctx30(), -1));
    // Without the range check the cast to a 16-bit port would turn 70000 into 4464 and probe an
    // unrelated one.
    EXPECT_FALSE(portOpen(ctx30(), 70000));
    auto ended = Context::withCancel(Context::background());
    ended.cancel();
    EXPECT_FALSE(portOpen(ended, port));
}

// A listener whose accept queue is full: Linux, under wine as well, drops further
// connection attempts, so a probe's connect neither succeeds nor fails until someone
// gives up. Windows refuses them instead, which ends the attempt at once.
class Unanswered {
public:
    Unanswered() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}, /*reuse_address=*/true), filler_(io_) {
        acceptor_.listen(0);
        filler_.connect(acceptor_.local_endpoint());  // takes the one place in the queue
    }
    int port() const { return acceptor_.local_endpoint().port(); }

private:
    // Declared first because the acceptor and the socket are built on it and must be destroyed
    // before it.
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    asio::ip::tcp::socket filler_;
};

TEST(PortOpen, ACancelOrTheCallersDeadlineEndsAnUnansweredAttemptBeforeItsOwnLimit) {
    Unanswered silent;
    struct Case {
        const char* name;
        bool cancel;  // else a deadline
    };
    for (const Case c : {Case{"cancelled", true}, Case{"deadline", false}}) {
        SCOPED_TRACE(c.name);
        // Either way the context ends about 200 ms in, a tenth of kPortOpenTimeout, which leaves a
        // slow machine room before the time check fails.
        auto ctx = c.cancel ? Context::withCancel(Context::background())
                            : Context::withTimeout(Context::background(), 200ms);
        std::thread canceller([&] {
            if (!c.cancel) return;
            std::this_thread::sleep_for(200ms);  // the connect is under way by then
            ctx.cancel();
        });
        const auto started = core::Clock::now();
        EXPECT_FALSE(portOpen(ctx, silent.port()));
        // Without the context the attempt would run its full limit.
        EXPECT_LT(core::Clock::now() - started, kPortOpenTimeout);
        // The thread refers to c and ctx, so it has to end before the loop body does.
        canceller.join();
    }
    // Left alone, the attempt ends at its own limit, closed.
    EXPECT_FALSE(portOpen(Context::background(), silent.port()));
}

}  // namespace
}  // namespace saldex::mserver
