#include "frp/template.h"

#include <fmt/format.h>

#include "platform/environment.h"

namespace saldex::frp {

std::optional<std::string> processEnv(const std::string& name) { return platform::getEnv(name); }

namespace {

// frp's convention for the variables meant for a templated document.
constexpr std::string_view kOwnPrefix = "FRP_";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isIdent(std::string_view s) {
    if (s.empty()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && c >= '0' && c <= '9');
        if (!ok && static_cast<unsigned char>(c) < 0x80) return false;
    }
    return true;
}

}  // namespace

core::Result<std::string> expandTemplate(std::string_view text, const EnvLookup& env) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    int line = 1;
    while (pos < text.size()) {
        std::size_t open = text.find("{{", pos);
        if (open == std::string_view::npos) {
            out.append(text.substr(pos));
            break;
        }
        for (std::size_t i = pos; i < open; ++i) line += text[i] == '\n';
        out.append(text.substr(pos, open - pos));
        std::size_t close = text.find("}}", open + 2);
        if (close == std::string_view::npos)
            return core::fail(fmt::format("šablona, řádek {}: neuzavřená akce {{{{", line));
        std::string_view action = text.substr(open + 2, close - open - 2);
        bool trimLeft = action.size() >= 2 && action[0] == '-' && isSpace(action[1]);
        if (trimLeft) action.remove_prefix(2);
        // Decided on what the left marker left over, so "{{- -}}" cannot trim past its own start.
        bool trimRight = action.size() >= 2 && action.back() == '-' && isSpace(action[action.size() - 2]);
        if (trimRight) action.remove_suffix(2);
        while (!action.empty() && isSpace(action.front())) action.remove_prefix(1);
        while (!action.empty() && isSpace(action.back())) action.remove_suffix(1);
        for (std::size_t i = open; i < close; ++i) line += text[i] == '\n';

        constexpr std::string_view prefix = ".Envs.";
        if (action.substr(0, prefix.size()) != prefix || !isIdent(action.substr(prefix.size())))
            return core::fail(fmt::format(
                "šablona, řádek {}: akce „{{{{{}}}}}\" není podporována (jen {{{{ .Envs.JMENO }}}})", line, action));
        if (trimLeft)
            while (!out.empty() && isSpace(out.back())) out.pop_back();
        std::string name(action.substr(prefix.size()));
        auto value = name.starts_with(kOwnPrefix) ? env(name) : std::nullopt;
        out += value ? *value : std::string("<no value>");
        pos = close + 2;
        if (trimRight)
            while (pos < text.size() && isSpace(text[pos])) line += text[pos++] == '\n';
    }
    return out;
}

}  // namespace saldex::frp
