#include <windows.h>
#include <shellapi.h>

#include "core/strings.h"
#include "platform/console_windows.h"
#include "platform/environment.h"
#include "platform/utf16_windows.h"

namespace saldex::platform {

std::vector<std::string> startProgram(int, char**) {
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    setUpStandardStreams();
    int n = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
    std::vector<std::string> args;
    for (int i = 0; wide != nullptr && i < n; ++i) args.push_back(narrow(wide[i]));
    LocalFree(wide);
    return args;
}

std::optional<std::string> getEnv(const std::string& name) {
    std::wstring w = widen(name);
    DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
    if (n == 0) {
        // Set but empty gives 0 as well, without an error.
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(w.c_str(), value.data(), n);
    value.resize(n);
    return narrow(value);
}

// Through the C runtime, which keeps its own copy that getenv and the children it starts
// read, and which passes the change on to the process's block.
void setEnv(const std::string& name, const std::optional<std::string>& value) {
    _wputenv_s(widen(name).c_str(), value ? widen(*value).c_str() : L"");
}

core::Result<std::filesystem::path> pathFromUtf8(std::string_view text) {
    // The path's own conversion from UTF-8 throws on invalid text; widen never does.
    if (!core::isValidUtf8(text)) {
        return core::fail("cesta „" + core::escapeInvalidUtf8(text) + "\" není platný text UTF-8");
    }
    return std::filesystem::path(widen(text));
}

std::string pathToUtf8(const std::filesystem::path& path) { return narrow(path.native()); }

}  // namespace saldex::platform
