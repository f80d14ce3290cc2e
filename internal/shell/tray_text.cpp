#include "shell/tray_text.h"

namespace saldex::shell {

bool webView2VersionInstalled(std::string_view pv) {
    while (!pv.empty() && (pv.front() == ' ' || pv.front() == '\t')) pv.remove_prefix(1);
    while (!pv.empty() && (pv.back() == ' ' || pv.back() == '\t' || pv.back() == '\0')) pv.remove_suffix(1);
    if (pv.empty()) return false;
    // "0.0.0.0", or any spelling of a version made of zeros only.
    for (char c : pv) {
        if (c != '0' && c != '.') return true;
    }
    return false;
}

std::string noWindowNotice(NoWindow why, std::string_view detail) {
    constexpr std::string_view browser = "Agent se otevře ve výchozím prohlížeči";
    switch (why) {
        case NoWindow::NoRuntime:
            return "Okno agenta nelze zobrazit: chybí Microsoft Edge WebView2 Runtime. " + std::string(browser) +
                   "; Runtime nainstalujete z https://go.microsoft.com/fwlink/p/?LinkId=2124703.";
        case NoWindow::NoLoader:
            return "Okno agenta nelze zobrazit: vedle programu chybí soubor WebView2Loader.dll. " + std::string(browser) +
                   "; přeinstalujte Saldex Agent.";
        case NoWindow::StartFailed:
            return "Okno agenta nelze zobrazit: Microsoft Edge WebView2 Runtime se nespustil (" + std::string(detail) +
                   "). " + std::string(browser) + "; pomůže přeinstalovat Runtime z https://go.microsoft.com/fwlink/p/?LinkId=2124703.";
    }
    return std::string(browser) + ".";
}

}  // namespace saldex::shell
