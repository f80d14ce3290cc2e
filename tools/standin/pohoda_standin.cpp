#include "standin/pohoda_standin.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <fstream>
#include <sstream>

#include "platform/charset.h"
#include "platform/environment.h"
#include "standin/markup.h"

namespace saldex::standin {

namespace {

// POHODA counts an instance as running when its port takes connections.
bool answers(int64_t port) {
    if (port <= 0 || port > 65535) return false;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    asio::error_code ec;
    socket.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
    return !ec;
}

}  // namespace

std::string listingDocument(const nlohmann::json& pohoda) {
    std::string doc = "<?xml version=\"1.0\" encoding=\"Windows-1250\"?>\n<mServers>\n";
    for (const auto& in : pohoda.value("instances", nlohmann::json::array())) {
        int64_t port = in.value("port", int64_t{0});
        bool running = in.value("running", false) || answers(port);
        nlohmann::json uris = in.contains("uris") ? in["uris"] : nlohmann::json::array();
        if (!in.contains("uris") && port > 0) uris.push_back("http://localhost:" + std::to_string(port) + "/xml");
        doc += "  <instance>\n";
        doc += "    <name>" + escapeMarkup(in.value("name", "")) + "</name>\n";
        doc += std::string("    <running>") + (running ? "true" : "false") + "</running>\n";
        doc += "    <company>\n      <ico>" + escapeMarkup(in.value("ico", "")) + "</ico>\n      <year>" +
               escapeMarkup(in.value("year", "")) + "</year>\n    </company>\n";
        doc += "    <URIs>\n";
        for (const auto& u : uris) doc += "      <URI>" + escapeMarkup(u.get<std::string>()) + "</URI>\n";
        doc += "    </URIs>\n  </instance>\n";
    }
    doc += "</mServers>\n";
    auto bytes = platform::encodeFromUtf8(doc, platform::Charset::Windows1250);
    return bytes ? *bytes : doc;
}

nlohmann::json loadPohodaFixture(const std::filesystem::path& program) {
    std::filesystem::path file = program.parent_path() / kPohodaFixtureFile;
    if (auto env = platform::getEnv("SALDEX_POHODA_FIXTURE"); env && !env->empty()) {
        auto named = platform::pathFromUtf8(*env);
        if (!named) return nlohmann::json::object();
        file = *named;
    }
    std::ifstream in(file);
    auto j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return nlohmann::json::object();
    if (j.contains("pohoda")) return j["pohoda"];
    return j;
}

std::filesystem::path installPohodaStandin(const std::filesystem::path& program, const std::filesystem::path& dir,
                                           const nlohmann::json& pohoda) {
    std::filesystem::create_directories(dir);
    auto exe = dir / "Pohoda.exe";
    // A copy, not a link: Windows lets only administrators make links. Copied beside it and
    // renamed over it, because an mServer of an earlier demo may still run from the old file,
    // which Linux then refuses to overwrite ("Text file busy") but lets a rename replace.
    auto fresh = dir / "Pohoda.exe.new";
    std::filesystem::copy_file(program, fresh, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(fresh, exe);
    std::ofstream(dir / kPohodaFixtureFile) << pohoda.dump(2);
    return exe;
}

}  // namespace saldex::standin
