#include <fmt/format.h>

#include <filesystem>
#include <sstream>
#include <string_view>

#include "autostart/autostart.h"
#include "core/strings.h"
#include "platform/error_text.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace saldex::autostart {

namespace fs = std::filesystem;

namespace {

// The application id names the file, so desktops match the entry to the program.
constexpr const char* kEntryFile = "cz.saldex.Agent.desktop";
constexpr std::size_t kMaxEntryBytes = 64 * 1024;

// One argument, always quoted: inside the quotes `"`, `` ` ``, `$` and `\` take a
// backslash, and `%` doubles so it is not read as a field code.
std::string quoteArgument(std::string_view arg) {
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    return out + "\"";
}

// A string value of the key file: backslashes and control characters escaped.
std::string escapeValue(std::string_view v) {
    std::string out;
    for (char c : v) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

// Hidden=true in the [Desktop Entry] group: the user (or a desktop's settings) turned the entry off.
bool hidden(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    bool inEntry = false;
    while (std::getline(in, line)) {
        auto l = core::trimSpace(line);
        if (l.empty() || l.front() == '#') continue;
        if (l.front() == '[') {
            inEntry = l == "[Desktop Entry]";
            continue;
        }
        auto eq = l.find('=');
        if (!inEntry || eq == std::string_view::npos) continue;
        if (core::trimSpace(l.substr(0, eq)) == "Hidden" && core::trimSpace(l.substr(eq + 1)) == "true") return true;
    }
    return false;
}

}  // namespace

core::Result<std::string> entryPath() {
    auto dir = platform::userConfigDir();
    if (!dir) return core::fail(dir.error());
    return (*dir / "autostart" / kEntryFile).string();
}

std::string execLine(const std::string& program) { return escapeValue(quoteArgument(program)) + " --minimized"; }

core::Result<void> enable() {
    auto agent = agentProgram();
    if (!agent) return core::fail(agent.error());
    auto path = entryPath();
    if (!path) return core::fail(path.error());
    const std::string entry = fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Saldex Agent\n"
        "Comment=Propojení POHODY se službou Saldex\n"
        "Exec={}\n"
        "Terminal=false\n",
        execLine(agent->string()));
    if (auto w = platform::writeFileOwnerOnly(*path, entry); !w) {
        return core::fail(core::Error::wrap("Automatické spuštění nelze zapnout: ", w.error()));
    }
    return {};
}

core::Result<void> disable() {
    auto path = entryPath();
    if (!path) return core::fail(path.error());
    std::error_code ec;
    fs::remove(*path, ec);  // a missing entry is no error
    if (ec) return core::fail(fmt::format("Automatické spuštění nelze vypnout: „{}\": {}", *path, platform::errorText(ec)));
    return {};
}

core::Result<bool> isEnabled() {
    auto path = entryPath();
    if (!path) return core::fail(path.error());
    std::error_code ec;
    auto st = fs::status(*path, ec);
    if (st.type() == fs::file_type::not_found) return false;
    if (ec) return core::fail(fmt::format("Položku automatického spuštění „{}\" nelze přečíst: {}", *path, platform::errorText(ec)));
    auto text = platform::readRegularFile(*path, kMaxEntryBytes);
    if (!text) return core::fail(text.error());
    return !hidden(*text);
}

}  // namespace saldex::autostart
