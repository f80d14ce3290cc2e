// Prints how fast a company page is decoded. Decoding must stay linear: the items per
// second at 10k and 100k items should match.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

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

// The median of five decodes of doc, in seconds; items: how many the page held.
double medianSeconds(const std::string& doc, size_t& items) {
    std::vector<double> rounds;
    while (rounds.size() < 5) {
        const auto started = Clock::now();
        auto decoded = saldex::api::decode::decodeJson<saldex::api::Page<saldex::api::Company>>(doc);
        rounds.push_back(std::chrono::duration<double>(Clock::now() - started).count());
        items = decoded ? decoded->items.size() : 0;
    }
    std::ranges::nth_element(rounds, rounds.begin() + 2);
    return rounds[2];
}

}  // namespace

int main() {
    std::printf("%-28s %10s %14s %10s\n", "case", "seconds", "items/s", "MB/s");
    for (int n : {10000, 100000}) {
        const std::string doc = page(n);
        size_t items = 0;
        const double s = medianSeconds(doc, items);
        std::printf("company page %7d items %s %10.4f %14.0f %10.1f\n", n, items == static_cast<size_t>(n) ? "" : "FAILED", s,
                    static_cast<double>(items) / s, static_cast<double>(doc.size()) / s / 1e6);
    }
    return 0;
}
