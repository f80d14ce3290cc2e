#include <charconv>
#include <string>

#include "platform/environment.h"
#include "shell/desktop.h"

namespace saldex::shell {

std::chrono::milliseconds webViewReleaseDelay(const std::optional<std::string>& setting) {
    if (setting) {
        long long seconds = -1;
        const char* end = setting->data() + setting->size();
        auto [rest, error] = std::from_chars(setting->data(), end, seconds);
        // A day at most: a longer wait is as good as never, and the count stays far from overflow.
        if (error == std::errc{} && rest == end && seconds >= 0 && seconds <= 86'400) return std::chrono::seconds(seconds);
    }
    return Options{}.releaseAfter;
}

std::chrono::milliseconds webViewReleaseDelay() { return webViewReleaseDelay(platform::getEnv("SALDEX_WEBVIEW_RELEASE_SECONDS")); }

}  // namespace saldex::shell
