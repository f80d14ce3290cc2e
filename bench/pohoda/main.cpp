// Prints how long parsing an instance listing and classifying mServer answers take.
// Parsing must stay linear: the per-instance figures for 1k and 10k should match.
#include <chrono>
#include <cstdio>
#include <string>

#include "mserver/mserver.h"
#include "platform/charset.h"
#include "pohoda/pohoda.h"

namespace {

using Clock = std::chrono::steady_clock;

// Feeds synthetic input to the parser and the classifier and prints their speed: a listing of n
// instances to parseList, then three large answers to classifyXml. listing writes the document in
// UTF-8 and encodes it at the end, since its header declares Windows-1250. Ports repeat after
// 50000 instances: numbers 0 and 50000 both get 10000. The input is built before the clock starts,
// so only the work on it is timed.
std::string listing(int n) {
    std::string doc = "<?xml version=\"1.0\" encoding=\"Windows-1250\"?>\n<mServers>\n";
    for (int i = 0; i < n; ++i) {
        std::string port = std::to_string(10000 + i % 50000);
        doc += "  <instance><name>Účetní jednotka č. " + std::to_string(i) +
               "</name><running>true</running><company><ico>" + std::to_string(10000000 + i) +
               "</ico><year>2025</year></company><URIs><URI>http://localhost:" + port +
               "/xml</URI><URI>https://127.0.0.1:" + port + "/xml</URI></URIs></instance>\n";
    }
    doc += "</mServers>\n";
    return *saldex::platform::encodeFromUtf8(doc, saldex::platform::Charset::Windows1250);
}

// Returns the shortest round, because other load on the machine can only lengthen one. With rounds
// at 0 the starting 1e9 comes back.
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
    std::printf("%-34s %12s %14s %12s\n", "case", "seconds", "per item (us)", "MB/s");
    for (int n : {1000, 10000, 100000}) {
        std::string doc = listing(n);
        size_t count = 0;
        double s = bestSeconds(5, [&] { count = saldex::pohoda::parseList(doc)->size(); });
        std::printf("parseList %6d instances %9s %12.4f %14.3f %12.1f\n", n, "", s, s * 1e6 / static_cast<double>(count),
                    static_cast<double>(doc.size()) / s / 1e6);
    }
    struct Answer {
        const char* name;
        std::string body;
    };
    // Leaves 64 bytes below the limit: the second body adds the 10 characters of state="ok" and
    // still fits.
    std::string filler(saldex::mserver::kMaxAnswerBytes - 64, 'a');
    for (const auto& a : {Answer{"1 MiB ascii, unrecognised", filler},
                          Answer{"1 MiB cp1250 letters, state ok", std::string(filler.size(), '\xE8') + "state=\"ok\""},
                          Answer{"1 MiB binary", std::string(filler.size(), '\x81')}}) {
        saldex::mserver::TestReport r;
        // Decoding is timed together with classifying; r keeps the last round's report for the
        // line below.
        double s = bestSeconds(5, [&] { r = saldex::mserver::classifyXml(saldex::mserver::decodeWin1250(a.body)); });
        std::printf("classify %-25s %12.4f %14s %12.1f  -> %s\n", a.name, s, "", static_cast<double>(a.body.size()) / s / 1e6,
                    std::string(saldex::mserver::wireName(r.outcome)).c_str());
    }
    return 0;
}
