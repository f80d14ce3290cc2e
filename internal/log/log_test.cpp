#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "testutil/temp_dir.h"

namespace saldex::log {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

std::string content(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The files of the log in the folder, by name.
std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

TEST(RotatingFile, KeepsFiveFilesAtItsBoundDroppingTheOldestAndNeverSplittingALine) {
    testutil::TempDir tmp;
    fs::path file = tmp.path() / "logs" / "agent.log";
    // Lines of 20 bytes with their end: five fill 100 bytes exactly, the sixth starts a new file.
    RotatingFile log(file, 100, 5);
    const int total = 5 * 8 + 2;
    for (int n = 0; n < total; ++n) log.writeLine(fmt::format("line {:04} ---------", n));

    EXPECT_EQ(names(file.parent_path()),
              (std::set<std::string>{"agent.log", "agent.log.1", "agent.log.2", "agent.log.3", "agent.log.4"}));
    // Newest in agent.log, older ones numbered upwards; the first 20 lines are gone.
    std::vector<std::string> kept;
    for (int n = 4; n >= 1; --n) {
        auto part = lines(file.string() + "." + std::to_string(n));
        EXPECT_EQ(part.size(), 5u) << n;
        EXPECT_LE(fs::file_size(file.string() + "." + std::to_string(n)), 100u);
        kept.insert(kept.end(), part.begin(), part.end());
    }
    auto newest = lines(file);
    EXPECT_EQ(newest.size(), 2u);
    kept.insert(kept.end(), newest.begin(), newest.end());
    ASSERT_EQ(kept.size(), 22u);
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], fmt::format("line {:04} ---------", i + 20));
    for (int n = 0; n < 4; ++n) EXPECT_EQ(content(file.string() + "." + std::to_string(n + 1)).back(), '\n');
}

TEST(RotatingFile, ContinuesAnExistingFileAndCutsALineLongerThanTheBound) {
    testutil::TempDir tmp;
    fs::path file = tmp.path() / "agent.log";
    std::ofstream(file, std::ios::binary) << std::string(90, 'x') << '\n';
    {
        RotatingFile log(file, 100, 3);
        // 91 bytes are there: this line would pass the bound, so the old file moves aside.
        log.writeLine("after restart");
        // Longer than the bound: cut at a character's start, alone in its file.
        log.writeLine(std::string(98, 'a') + "č");
    }
    EXPECT_EQ(lines(file.string() + ".2"), std::vector<std::string>{std::string(90, 'x')});
    EXPECT_EQ(lines(file.string() + ".1"), std::vector<std::string>{"after restart"});
    EXPECT_EQ(lines(file), std::vector<std::string>{std::string(98, 'a')});
}

TEST(RotatingFile, ConcurrentWritersLeaveWholeLines) {
    testutil::TempDir tmp;
    fs::path file = tmp.path() / "agent.log";
    const int writers = 8, each = 400;
    {
        // A bound that makes the writers' 166 kB rotate three times while they write, yet
        // keeps every line.
        RotatingFile log(file, 48 * 1024, 5);
        std::vector<std::jthread> threads;
        for (int w = 0; w < writers; ++w)
            threads.emplace_back([&log, w] {
                for (int n = 0; n < each; ++n) log.writeLine(fmt::format("w{} n{:04} {}", w, n, std::string(40, 'a' + w)));
            });
    }
    std::map<int, int> lastSeen;
    int count = 0;
    for (std::string name : {".4", ".3", ".2", ".1", ""}) {
        fs::path part = file.string() + name;
        if (!fs::exists(part)) continue;
        EXPECT_LE(fs::file_size(part), 48u * 1024) << name;
        for (const auto& l : lines(part)) {
            int w = -1, n = -1;
            ASSERT_EQ(std::sscanf(l.c_str(), "w%d n%d", &w, &n), 2) << l;
            ASSERT_GE(w, 0);
            ASSERT_LT(w, writers);
            EXPECT_EQ(l, fmt::format("w{} n{:04} {}", w, n, std::string(40, 'a' + w)));
            // Each writer's lines stay in its order, across the files too.
            auto it = lastSeen.find(w);
            if (it != lastSeen.end()) {
                EXPECT_GT(n, it->second) << l;
            }
            lastSeen[w] = n;
            ++count;
        }
    }
    EXPECT_TRUE(fs::exists(file.string() + ".3"));
    EXPECT_EQ(count, writers * each);
    for (int w = 0; w < writers; ++w) EXPECT_EQ(lastSeen[w], each - 1) << w;
}

TEST(Redact, RemovesWhatLooksLikeASecret) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"login failed: token=s3cr3t", "login failed: token=***"},
        {"password=hunter2&user=demo", "password=***&user=demo"},
        {R"({"client_secret": "abc def", "user": "demo"})", R"({"client_secret": "***", "user": "demo"})"},
        {"privilege_key: 0123abcd rest", "privilege_key: *** rest"},
        {"Authorization: Bearer eyJhbGci.x.y, next", "Authorization: ***, next"},
        {"sent Bearer eyJhbGci.x.y to it", "sent Bearer *** to it"},
        {"GET https://svc.example/api/x?access_token=abc&x=1 failed", "GET https://svc.example/api/x?*** failed"},
        {"frp at wss://user:pa55@frp.example:7000/path closed", "frp at wss://***@frp.example:7000/path closed"},
        {"redirect http://127.0.0.1:8765/callback?code=xyz#frag", "redirect http://127.0.0.1:8765/callback?***"},
        {"mserver_password='tajne heslo' port=444", "mserver_password='***' port=444"},
        {"refresh_token = abc", "refresh_token = ***"},
        {"grant_type=authorization_code&code=xyz&state=1", "grant_type=authorization_code&code=***&state=1"},
        {"HTTP code: 401", "HTTP code: 401"},
        // Nothing secret: left as it is.
        {"tunel 101 (Pekárna): spojení s 127.0.0.1:7000 selhalo", "tunel 101 (Pekárna): spojení s 127.0.0.1:7000 selhalo"},
        {"token refused", "token refused"},
        {"http://127.0.0.1:8080/api/companies", "http://127.0.0.1:8080/api/companies"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.in;
}

TEST(Sink, WritesTimedLevelledLinesWithSecretsRemovedOnlyWhileOpen) {
    testutil::TempDir tmp;
    fs::path dir = tmp.path() / "SaldexAgent" / "logs";
    info("before any file");
    openFile(dir);
    EXPECT_EQ(currentDir(), dir);
    info("agent started");
    warning("two\nlines password=pw1");
    error("frp: token=tk1");
    closeFile(tmp.path());  // another folder: stays open
    info("still open");
    closeFile(dir);
    info("after close");
    EXPECT_TRUE(currentDir().empty());

    auto got = lines(dir / "agent.log");
    ASSERT_EQ(got.size(), 4u);
    const std::vector<std::string> want = {"[I] agent started", "[W] two lines password=***", "[E] frp: token=***",
                                           "[I] still open"};
    for (std::size_t i = 0; i < want.size(); ++i) {
        // 2026-12-17T14:30:00.123Z [I] …
        ASSERT_GT(got[i].size(), 25u);
        EXPECT_EQ(got[i].substr(4, 1), "-");
        EXPECT_EQ(got[i].substr(10, 1), "T");
        EXPECT_EQ(got[i].substr(19, 1), ".");
        EXPECT_EQ(got[i].substr(23, 2), "Z ");
        EXPECT_EQ(got[i].substr(25), want[i]);
    }
#ifndef _WIN32
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
}

}  // namespace
}  // namespace saldex::log
