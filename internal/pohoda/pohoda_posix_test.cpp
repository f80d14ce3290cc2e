#include "pohoda/pohoda.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "core/runtime.h"
#include "log/log.h"
#include "mserver/mserver.h"
#include "platform/charset.h"
#include "platform/files.h"
#include "standin/pohoda_standin.h"
#include "testutil/scoped_env.h"
#include "testutil/ports.h"
#include "testutil/temp_dir.h"

namespace saldex::pohoda {
namespace {

using testutil::freePort;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Context;
using nlohmann::json;
using testutil::ScopedEnv;
using testutil::TempDir;

void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "MZ";
}

// Every test starts without configured or remembered paths and with the
// search pointed at folders of its own.
class PohodaTest : public ::testing::Test {
protected:
    core::Runtime rt{1, 4};  // watches a started mServer's end
    void SetUp() override {
        env.set("ProgramFiles(x86)", std::nullopt);
        env.set("ProgramFiles", std::nullopt);
        env.set("ProgramW6432", std::nullopt);
        env.set("TMPDIR", tmp.path().string());
        env.set("AppData", (dir / "appdata").string());
        env.set("SALDEX_POHODA_FIXTURE", std::nullopt);
    }
    // A Pohoda.exe stand-in in its own folder, configured as the one to use.
    fs::path install(const json& pohoda) {
        auto exe = standin::installPohodaStandin(SALDEX_POHODA_STANDIN, dir / "POHODA", pohoda);
        installation.setConfiguredExePath(exe.string());
        return exe;
    }
    std::vector<fs::path> tempFilesLeft() {
        std::vector<fs::path> out;
        for (auto& e : fs::directory_iterator(tmp.path())) out.push_back(e.path());
        return out;
    }

    ScopedEnv env;
    TempDir dir;
    TempDir tmp;
    Installation installation;
};

TEST_F(PohodaTest, JoinPathNormalises) {
    EXPECT_EQ(joinPath({"/opt/pf/", "STORMWARE"}), "/opt/pf/STORMWARE");
    EXPECT_EQ(joinPath({"/opt//pf/./x/..", "STORMWARE/"}), "/opt/pf/STORMWARE");
    EXPECT_EQ(joinPath({"/"}), "/");
}

TEST_F(PohodaTest, BasesFromEnvironmentThenFixedWithoutDuplicates) {
    env.set("ProgramFiles", (dir / "pf").string() + "/");
    env.set("ProgramW6432", (dir / "pf").string());
    env.set("ProgramFiles(x86)", (dir / "pf86").string());
    EXPECT_EQ(stormwareBases(),
              (std::vector<std::string>{(dir / "pf86/STORMWARE").string(), (dir / "pf/STORMWARE").string(),
                                        "C:\\Program Files (x86)\\STORMWARE", "C:\\Program Files\\STORMWARE"}));
}

TEST_F(PohodaTest, FolderScanInByteOrderAndFixedCandidateDropped) {
    auto base = dir / "pf/STORMWARE";
    touch(base / "POHODA SK/Pohoda.exe");
    touch(base / "POHODA/Pohoda.exe");
    touch(base / "Other/POHODA.EXE");  // names are compared case-sensitively
    touch(base / "plain-file");
    env.set("ProgramFiles", (dir / "pf").string());
    EXPECT_EQ(candidatePaths(),
              (std::vector<std::string>{(base / "POHODA/Pohoda.exe").string(), (base / "POHODA SK/Pohoda.exe").string(),
                                        "C:\\Program Files (x86)\\STORMWARE/POHODA/Pohoda.exe",
                                        "C:\\Program Files\\STORMWARE/POHODA/Pohoda.exe"}));
    EXPECT_EQ(*installation.locate(), (base / "POHODA/Pohoda.exe").string());
}

TEST_F(PohodaTest, LocateOrder) {
    auto installed = dir / "pf/STORMWARE/POHODA/Pohoda.exe";
    auto picked = dir / "picked/Pohoda.exe";
    touch(installed);
    touch(picked);
    env.set("ProgramFiles", (dir / "pf").string());

    EXPECT_EQ(*installation.locate(), installed.string());
    installation.setSavedExePath("  " + picked.string() + "\n");
    EXPECT_EQ(installation.savedExePath(), picked.string());
    EXPECT_EQ(*installation.locate(), picked.string());
    installation.setConfiguredExePath(installed.string());
    EXPECT_EQ(*installation.locate(), installed.string());

    // A configured path that is missing wins over everything else.
    installation.setConfiguredExePath((dir / "missing/Pohoda.exe").string());
    auto r = installation.locate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Pohoda.exe na zadané cestě neexistuje: " + (dir / "missing/Pohoda.exe").string());

    // A remembered path that was deleted falls back to the search silently.
    installation.setConfiguredExePath("");
    fs::remove(picked);
    EXPECT_EQ(*installation.locate(), installed.string());

    fs::remove(installed);
    r = installation.locate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Pohoda.exe nebyla nalezena (zkontrolujte instalaci nebo vyberte soubor ručně)");
}

TEST_F(PohodaTest, ValidateExe) {
    touch(dir / "a/pohoda.EXE");
    touch(dir / "b/Pohoda.lnk");
    fs::create_directories(dir / "c/Pohoda.exe");
    struct Case {
        std::string path;
        std::string error;  // "" = valid
    } cases[] = {
        {"", "cesta k souboru nesmí být prázdná"},
        {" \t ", "cesta k souboru nesmí být prázdná"},
        {" " + (dir / "a/pohoda.EXE").string() + " ", ""},
        {(dir / "b/Pohoda.lnk").string(), "vyberte prosím soubor Pohoda.exe (vybráno: Pohoda.lnk)"},
        {(dir / "c/Pohoda.exe").string(), "soubor neexistuje: " + (dir / "c/Pohoda.exe").string()},
        {(dir / "none/Pohoda.exe").string(), "soubor neexistuje: " + (dir / "none/Pohoda.exe").string()},
    };
    for (const auto& c : cases) {
        auto r = validateExe(c.path);
        EXPECT_EQ(r ? "" : r.error().text(), c.error) << c.path;
    }
}

TEST(ExtractPort, Cases) {
    struct Case {
        const char* text;
        int64_t port;
    } cases[] = {
        {"http://localhost:5336/xml", 5336},
        {"  https://127.0.0.1:444  ", 444},
        {"http://localhost/xml", 0},
        {"localhost:4444/path", 4444},
        {"localhost:4444", 0},
        {"http://[::1]:5400/", 5400},
        {"mserver://pc-ucetni:7000/x", 7000},
        {"text ://host:12345678 more", 12345},  // the pattern takes at most 5 digits
        {"://host:00/ then :0000/", 0},
        {"://host:0/ then :81/", 81},
        {"", 0},
        {"   ", 0},
        {"http://localhost:0/", 0},
        {"ftp://h:1", 1},  // a URL port of any size counts
    };
    for (const auto& c : cases) EXPECT_EQ(extractPort(c.text), c.port) << c.text;
}

std::string cp1250(const std::string& utf8) {
    return *platform::encodeFromUtf8(utf8, platform::Charset::Windows1250);
}

TEST(ParseList, FieldsAndPorts) {
    std::string doc = R"(<?xml version="1.0"?>
<whatever xmlns:p="urn:x">
  <instance>
    <name>  Firma A  </name><running> TRUE </running>
    <company><ico> 123 </ico><year>2024</year></company>
    <URIs><URI>http://localhost:5336/xml</URI><URI>http://localhost:5337/xml</URI></URIs>
    <ignored attr="http://x:9999/"/>
  </instance>
  <p:instance><name>B &amp; <![CDATA[<C>]]></name><running>1</running><note>://pc:5400 somewhere</note></p:instance>
  <instance><URIs><URI>http://localhost/xml</URI><URI> :444/x </URI></URIs></instance>
  <instance/>
  <other><instance><name>nested</name></instance></other>
</whatever>)";
    auto r = parseList(doc);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), 4u);
    EXPECT_EQ((*r)[0], (Instance{"Firma A", true, "123", "2024", 5336,
                                 {"http://localhost:5336/xml", "http://localhost:5337/xml"}}));
    EXPECT_EQ((*r)[1], (Instance{"B & <C>", false, "", "", 5400, {}}));
    EXPECT_EQ((*r)[2], (Instance{"", false, "", "", 444, {"http://localhost/xml", " :444/x "}}));
    EXPECT_EQ((*r)[3], Instance{});
}

TEST(ParseList, Encodings) {
    struct Case {
        const char* name;
        std::string doc;
        std::string expectName;  // "" = must fail
    } cases[] = {
        {"cp1250_caps", cp1250("<?xml version=\"1.0\" encoding=\"WINDOWS-1250\"?><r><instance><name>Účetní "
                               "č ř ž</name></instance></r>"),
         "Účetní č ř ž"},
        {"cp1250_alias", "<?xml version='1.0' encoding='x-cp1250'?><r><instance><name>\xE8</name></instance></r>", "č"},
        {"latin2", "<?xml version=\"1.0\" encoding=\"latin2\"?><r><instance><name>\xB9\xE8</name></instance></r>",
         "šč"},
        {"utf8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><r><instance><name>řž</name></instance></r>", "řž"},
        {"unknown_label_raw", "<?xml version=\"1.0\" encoding=\"koi8-r\"?><r><instance><name>ab</name></instance></r>",
         "ab"},
        {"utf16_declared", std::string("<\0?\0x\0m\0l\0 \0v\0e\0r\0s\0i\0o\0n\0=\0\"\01\0.\00\0\"\0?\0>\0<\0r\0/\0>\0", 44),
         ""},
        {"empty", "", ""},
        {"truncated", "<?xml version=\"1.0\"?><r><instance><name>A</name>", ""},
        {"junk", std::string("\x00\xff<instance>\x01 not xml", 22), ""},
    };
    for (const auto& c : cases) {
        auto r = parseList(c.doc);
        if (c.expectName.empty()) {
            EXPECT_FALSE(r) << c.name;
            continue;
        }
        ASSERT_TRUE(r) << c.name << ": " << r.error().text();
        ASSERT_EQ(r->size(), 1u) << c.name;
        EXPECT_EQ((*r)[0].name, c.expectName) << c.name;
    }
}

TEST(ParseList, HundredThousandInstances) {
    std::string doc = "<?xml version=\"1.0\" encoding=\"Windows-1250\"?><list>";
    for (int i = 0; i < 100000; ++i) {
        doc += "<instance><name>Firma " + std::to_string(i) + "</name><running>true</running><company><ico>" +
               std::to_string(10000000 + i) + "</ico><year>2025</year></company><URIs><URI>http://localhost:" +
               std::to_string(10000 + i % 50000) + "/xml</URI></URIs></instance>";
    }
    doc += "</list>";
    auto r = parseList(doc);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 100000u);
    EXPECT_EQ(r->back().port, 10000 + 99999 % 50000);
    EXPECT_EQ(r->back().ico, "10099999");
}

TEST(ParseList, InstanceJson) {
    EXPECT_EQ(json(Instance{"A", true, "1", "2024", 5336, {"u"}}),
              json::parse(R"({"name":"A","running":true,"ico":"1","year":"2024","port":5336,"uris":["u"]})"));
    EXPECT_EQ(json(Instance{}).at("uris"), json::array());
}

TEST(Quote, GoStyle) {
    EXPECT_EQ(quote("Firma \"A\"\\2024\n"), "\"Firma \\\"A\\\"\\\\2024\\n\"");
    EXPECT_EQ(quote("Účetní"), "\"Účetní\"");
}

const json kTwoUnits = {
    {"instances",
     {{{"name", "Stavby Čížek 2024"}, {"ico", "12345678"}, {"year", "2024"}, {"port", 0}, {"running", false}},
      {{"name", "Řepka & syn"}, {"ico", "87654321"}, {"year", "2025"}, {"port", 5999}, {"running", true}}}}};

TEST_F(PohodaTest, ListRunsTheStandInAndCleansUp) {
    install(kTwoUnits);
    auto r = installation.list(Context::withTimeout(Context::background(), 30s));
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0], (Instance{"Stavby Čížek 2024", false, "12345678", "2024", 0, {}}));
    EXPECT_EQ((*r)[1], (Instance{"Řepka & syn", true, "87654321", "2025", 5999, {"http://localhost:5999/xml"}}));
    EXPECT_TRUE(tempFilesLeft().empty());
    // The diagnostic copy holds the bytes as POHODA wrote them.
    auto copy = platform::readRegularFile(dir / "appdata/SaldexAgent/last-mservers.xml", 1 << 20);
    ASSERT_TRUE(copy);
    EXPECT_EQ(*copy, standin::listingDocument(kTwoUnits));
    EXPECT_NE(copy->find("\xD8" "epka"), std::string::npos);  // Windows-1250 Ř
}

TEST_F(PohodaTest, ListFailures) {
    // Only the hanging program is meant to meet the limit; the others get time to start on a busy machine.
    struct Case {
        const char* listing;
        std::chrono::milliseconds limit;
        std::string error;
    } cases[] = {
        {"fail", 30s, "Pohoda.exe /http list:xml selhalo: program skončil s kódem 3 (Chyba: licence POHODA mServer není aktivní.)"},
        {"junk", 30s, "neplatný XML výstup mServerů: "},
        {"hang", 500ms, "Pohoda.exe /http list:xml selhalo: program byl ukončen: vypršel časový limit ()"},
    };
    for (const auto& c : cases) {
        install({{"listing", c.listing}, {"instances", kTwoUnits["instances"]}});
        auto r = installation.list(Context::withTimeout(Context::background(), c.limit));
        ASSERT_FALSE(r) << c.listing;
        EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
        EXPECT_TRUE(tempFilesLeft().empty()) << c.listing;
    }
}

TEST_F(PohodaTest, DiagnosticCopyGoesBesideTheStateFileWithoutAppData) {
    env.set("AppData", std::nullopt);
    env.set("XDG_CONFIG_HOME", (dir / "config").string());
    saveDebugXml("<x/>");
    auto copy = platform::readRegularFile(dir / "config/SaldexAgent/last-mservers.xml", 1 << 20);
    ASSERT_TRUE(copy);
    EXPECT_EQ(*copy, "<x/>");
    EXPECT_EQ(fs::status(dir / "config/SaldexAgent").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(PohodaTest, AnUnsavedDiagnosticCopyIsLoggedAndTheListingStands) {
    install(kTwoUnits);
    // A file where the copy's folder belongs.
    std::ofstream(dir / "appdata") << "";
    log::openFile(dir / "logs");
    auto r = installation.list(Context::withTimeout(Context::background(), 30s));
    log::closeFile(dir / "logs");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->size(), 2u);
    auto logged = platform::readRegularFile(dir / "logs/agent.log", 1 << 20);
    ASSERT_TRUE(logged) << logged.error().text();
    EXPECT_NE(logged->find("[W] Kopii výpisu mServerů nelze uložit do " + (dir / "appdata/SaldexAgent/last-mservers.xml").string() + ": "),
              std::string::npos)
        << *logged;
}

TEST_F(PohodaTest, ListPassesOnLocateError) {
    installation.setConfiguredExePath((dir / "nowhere/Pohoda.exe").string());
    auto r = installation.list(Context::background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Pohoda.exe na zadané cestě neexistuje: " + (dir / "nowhere/Pohoda.exe").string());
}

bool waitForPort(int port) {
    auto ctx = Context::withTimeout(Context::background(), 20s);
    while (!mserver::portOpen(ctx, port)) {
        if (ctx.waitFor(20ms)) return false;
    }
    return true;
}

TEST_F(PohodaTest, StartBackgroundServesUntilTheInstanceStops) {
    int port = freePort();
    json fixture = kTwoUnits;
    fixture["instances"][0]["port"] = port;
    fixture["instances"][0]["user"] = "u";
    fixture["instances"][0]["password"] = "p";
    install(fixture);
    auto sig = installation.startBackground(rt.io(), "Stavby Čížek 2024");
    ASSERT_TRUE(sig) << sig.error().text();
    ASSERT_TRUE(waitForPort(port));
    EXPECT_FALSE(sig->fired());

    // The listing now sees it running, and it answers data packs.
    auto listed = installation.list(Context::withTimeout(Context::background(), 30s));
    ASSERT_TRUE(listed);
    EXPECT_TRUE((*listed)[0].running);
    auto res = mserver::test(Context::withTimeout(Context::background(), 30s), {port, "u", "p", "12345678"});
    EXPECT_TRUE(res.ok) << res.message;

    httplib::Client cli("127.0.0.1", port);
    ASSERT_TRUE(cli.Post("/_standin/stop"));
    EXPECT_TRUE(sig->wait(Context::withTimeout(Context::background(), 30s)));
}

TEST_F(PohodaTest, StartOfUnknownInstanceEndsAtOnce) {
    install(kTwoUnits);
    auto sig = installation.startBackground(rt.io(), "Neexistuje");
    ASSERT_TRUE(sig);
    EXPECT_TRUE(sig->wait(Context::withTimeout(Context::background(), 30s)));
}

TEST_F(PohodaTest, StartFailureNamesTheInstance) {
    auto exe = dir / "noexec/Pohoda.exe";
    touch(exe);  // not executable
    installation.setConfiguredExePath(exe.string());
    auto sig = installation.startBackground(rt.io(), "A \"B\"");
    ASSERT_FALSE(sig);
    EXPECT_EQ(sig.error().text(),
              "spuštění mServeru \"A \\\"B\\\"\" selhalo: program „" + exe.string() + "\" nelze spustit: přístup odepřen");
}

}  // namespace
}  // namespace saldex::pohoda
