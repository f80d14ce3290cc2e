// Prints how fast a company page is decoded. Decoding must stay linear: the items per
// second at 10k and 100k items should match.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "api/records.h"

namespace {

using Clock = std::chrono::steady_clock;

// A page whose "member" holds n small company objects.
std::string page(int n) {
    std::string doc = "{\"member\":[";
    for (int i = 0; i < n; ++i) {
        if (i > 0) doc += ',';
        doc += "{\"id\":" + std::to_string(i + 1) + "}";
    }
    doc += "],\"totalItems\":" + std::to_string(n) + "}";
    return doc;
}

template <class F>
double bestSeconds(int rounds, F&& f) {
    double best = 1e9;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

}  // namespace

int main() {
    using saldex::api::Company;
    using saldex::api::hydraCollection;
    std::printf("%-34s %12s %14s %12s\n", "case", "seconds", "items/s", "MB/s");
    for (int n : {10000, 100000}) {
        std::string doc = page(n);
        size_t count = 0;
        double s = bestSeconds(3, [&] {
            auto decoded = saldex::api::decode::decodeJSON<hydraCollection<Company>>(doc);
            count = decoded ? decoded->Member.size() : 0;
        });
        std::printf("company page %7d items %12s %12.4f %14.0f %12.1f\n", n, count == static_cast<size_t>(n) ? "" : "FAILED",
                    s, static_cast<double>(count) / s, static_cast<double>(doc.size()) / s / 1e6);
    }
    return 0;
}
