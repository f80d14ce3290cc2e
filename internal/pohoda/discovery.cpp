#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>

#include "core/strings.h"
#include "platform/environment.h"
#include "pohoda/pohoda.h"

namespace saldex::pohoda {

namespace fs = std::filesystem;

namespace {

const char* const kExeName = "Pohoda.exe";

std::vector<std::string> dedupe(const std::vector<std::string>& in) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& p : in) {
        if (!p.empty() && seen.insert(p).second) out.push_back(p);
    }
    return out;
}

std::string env(const char* name) { return platform::getEnv(name).value_or(""); }

// Sub-folders of base, in byte order, that hold an entry named exactly Pohoda.exe.
std::vector<std::string> scanBase(const std::string& base) {
    auto dir = platform::pathFromUtf8(base);
    if (!dir) return {};
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(platform::pathToUtf8(it->path().filename()));
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> out;
    for (const auto& name : names) {
        // A name that no text can hold could not be shown or started by its text either.
        auto leaf = platform::pathFromUtf8(name);
        if (!leaf) continue;
        fs::path sub = *dir / *leaf;
        if (!fs::is_directory(sub, ec)) continue;
        for (fs::directory_iterator it(sub, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().filename() == kExeName) {
                out.push_back(joinPath({base, name, kExeName}));
                break;
            }
        }
    }
    return out;
}

}  // namespace

Installation::Installation(std::string_view configured, std::string_view saved)
    : configured_(core::trimSpace(configured)), saved_(core::trimSpace(saved)) {}

void Installation::setConfiguredExePath(std::string_view path) {
    std::lock_guard lk(mu_);
    configured_ = core::trimSpace(path);
}

std::string Installation::configuredExePath() const {
    std::lock_guard lk(mu_);
    return configured_;
}

void Installation::setSavedExePath(std::string_view path) {
    std::lock_guard lk(mu_);
    saved_ = core::trimSpace(path);
}

std::string Installation::savedExePath() const {
    std::lock_guard lk(mu_);
    return saved_;
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
    fs::path p;
    for (auto part : parts) {
        if (part.empty()) continue;
        auto next = platform::pathFromUtf8(part);
        if (!next) return "";
        p /= *next;
    }
    std::string s = platform::pathToUtf8(p.lexically_normal().make_preferred());
    auto rootOnly = [](const std::string& t) {
        auto q = platform::pathFromUtf8(t);
        return !q || q->relative_path() == fs::path();
    };
    while (s.size() > 1 && (s.back() == '/' || s.back() == static_cast<char>(fs::path::preferred_separator)) &&
           !rootOnly(s)) {
        s.pop_back();
    }
    return s;
}

bool fileExists(const std::string& path) {
    auto p = platform::pathFromUtf8(path);
    if (!p) return false;
    std::error_code ec;
    auto st = fs::status(*p, ec);
    return !ec && fs::exists(st) && !fs::is_directory(st);
}

std::vector<std::string> stormwareBases() {
    std::vector<std::string> bases;
    for (const char* var : {"ProgramFiles(x86)", "ProgramFiles", "ProgramW6432"}) {
        std::string v = env(var);
        if (!v.empty()) bases.push_back(joinPath({v, "STORMWARE"}));
    }
    bases.push_back(joinPath({"C:\\Program Files (x86)\\STORMWARE"}));
    bases.push_back(joinPath({"C:\\Program Files\\STORMWARE"}));
    return dedupe(bases);
}

std::vector<std::string> candidatePaths() {
    std::vector<std::string> list = defaultExeDirs();
    for (const auto& base : stormwareBases()) {
        auto found = scanBase(base);
        list.insert(list.end(), found.begin(), found.end());
        list.push_back(joinPath({base, "POHODA", kExeName}));
    }
    return dedupe(list);
}

core::Result<std::string> Installation::locate() const {
    if (std::string c = configuredExePath(); !c.empty()) {
        if (auto p = platform::pathFromUtf8(c); !p) return core::fail(core::Error::wrap("POHODA_EXE: ", p.error()));
        if (fileExists(c)) return c;
        return core::fail("Pohoda.exe na zadané cestě neexistuje: " + c);
    }
    if (std::string s = savedExePath(); !s.empty() && fileExists(s)) return s;
    for (const auto& c : candidatePaths()) {
        if (fileExists(c)) return c;
    }
    return core::fail("Pohoda.exe nebyla nalezena (zkontrolujte instalaci nebo vyberte soubor ručně)");
}

core::Result<void> validateExe(std::string_view path) {
    std::string p(core::trimSpace(path));
    if (p.empty()) return core::fail("cesta k souboru nesmí být prázdná");
    if (!fileExists(p)) return core::fail("soubor neexistuje: " + p);
    size_t cut = p.find_last_of("\\/");
    std::string last = cut == std::string::npos ? p : p.substr(cut + 1);
    auto lower = [](std::string s) {
        for (auto& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return s;
    };
    if (lower(last) == "pohoda.exe") return {};
    return core::fail("vyberte prosím soubor Pohoda.exe (vybráno: " + last + ")");
}

}  // namespace saldex::pohoda
