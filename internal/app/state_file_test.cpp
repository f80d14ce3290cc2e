#include "app/state_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <thread>

#include "app/events.h"
#include "app/service.h"
#include "app/state_store.h"
#include "app/testing_shell.h"
#include "platform/files.h"
#include "secrets/memory_store.h"
#include "testutil/temp_dir.h"

namespace saldex::app {
namespace {

namespace fs = std::filesystem;

TEST(StateFile, EncodesInFixedOrderWithTwoSpacesAndNoFinalNewline) {
    struct Case {
        PersistedState st;
        std::string want;
    };
    const Case cases[] = {
        {{}, "{\n  \"activeTunnels\": null,\n  \"autostartInitialized\": false\n}"},
        {{std::vector<int64_t>{}, true, ""}, "{\n  \"activeTunnels\": [],\n  \"autostartInitialized\": true\n}"},
        {{std::vector<int64_t>{7, 3}, false, "C:\\Program Files (x86)\\STORMWARE\\POHODA\\Pohoda.exe"},
         "{\n  \"activeTunnels\": [\n    7,\n    3\n  ],\n  \"autostartInitialized\": false,\n"
         "  \"pohodaExePath\": \"C:\\\\Program Files (x86)\\\\STORMWARE\\\\POHODA\\\\Pohoda.exe\"\n}"},
        {{std::nullopt, true, "/opt/Účetnictví/Pohoda.exe"},
         "{\n  \"activeTunnels\": null,\n  \"autostartInitialized\": true,\n  \"pohodaExePath\": \"/opt/Účetnictví/Pohoda.exe\"\n}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeState(c.st), c.want);
        EXPECT_EQ(decodeState(c.want), c.st);
    }
}

TEST(StateFile, DecodesLeniently) {
    struct Case {
        std::string text;
        PersistedState want;
    };
    const Case cases[] = {
        {"", {}},
        {"not json", {}},
        {"{\"activeTunnels\": [1, 2", {}},
        {"[]", {}},
        {"null", {}},
        {"{}", {}},
        {"{\"activeTunnels\": [5], \"future\": {\"x\": 1}}", {std::vector<int64_t>{5}, false, ""}},
        {"{\"ACTIVETUNNELS\": [9], \"AutostartInitialized\": true}", {std::vector<int64_t>{9}, true, ""}},
        {"{\"activeTunnels\": null, \"pohodaExePath\": \"\"}", {}},
        {"{\"activeTunnels\": [\"1\"]}", {}},
        {"{\"activeTunnels\": [1.5]}", {}},
        {"{\"activeTunnels\": [18446744073709551615]}", {}},
        {"{\"autostartInitialized\": \"yes\"}", {}},
        {"{\"pohodaExePath\": 5}", {}},
        {std::string("\x00\x01\xff", 3), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeState(c.text), c.want) << c.text;
}

class ServiceState : public ::testing::Test {
protected:
    testutil::TempDir tmp;
    fs::path path = tmp / "SaldexAgent" / "state.json";
    // Opens the log beside the file, where a store's failed write is told.
    std::shared_ptr<Service> svc = Service::create(std::make_shared<config::Config>(),
                                                Service::Deps{std::make_shared<secrets::MemoryStore>(), path});
    StateStore store{path};
    std::string file() { return platform::readRegularFile(path, 1 << 20).value_or("<missing>"); }
};

TEST_F(ServiceState, AddAndRemoveKeepOrderAndFormat) {
    EXPECT_EQ(store.load(), PersistedState{});  // no file yet
    store.addActiveTunnel(4);
    store.addActiveTunnel(2);
    store.addActiveTunnel(4);  // already listed
    EXPECT_EQ(store.load().activeTunnels, (std::vector<int64_t>{4, 2}));
    store.removeActiveTunnel(99);
    EXPECT_EQ(store.load().activeTunnels, (std::vector<int64_t>{4, 2}));
    store.removeActiveTunnel(4);
    store.removeActiveTunnel(2);
    EXPECT_EQ(file(), "{\n  \"activeTunnels\": [],\n  \"autostartInitialized\": false\n}");

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ServiceState, AddOfAListedIdLeavesTheFileUntouched) {
    store.addActiveTunnel(1);
    std::ofstream(path, std::ios::trunc) << "{\"activeTunnels\":[1],\"autostartInitialized\":true}";
    store.addActiveTunnel(1);
    EXPECT_EQ(file(), "{\"activeTunnels\":[1],\"autostartInitialized\":true}");
}

TEST_F(ServiceState, WritersKeepTheOtherFieldsAndResetClearsAll) {
    store.update([](PersistedState& st) {
        st.autostartInitialized = true;
        st.pohodaExePath = "C:\\Pohoda\\Pohoda.exe";
        return true;
    });
    store.addActiveTunnel(3);
    auto st = store.load();
    EXPECT_TRUE(st.autostartInitialized);
    EXPECT_EQ(st.pohodaExePath, "C:\\Pohoda\\Pohoda.exe");
    store.reset();
    EXPECT_EQ(file(), "{\n  \"activeTunnels\": null,\n  \"autostartInitialized\": false\n}");
}

TEST_F(ServiceState, CorruptFileReadsEmptyAndIsOverwrittenWhole) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "{\"activeTunnels\": [1, 2,, garbage";
    EXPECT_EQ(store.load(), PersistedState{});
    store.removeActiveTunnel(1);
    EXPECT_EQ(file(), "{\n  \"activeTunnels\": null,\n  \"autostartInitialized\": false\n}");
    store.addActiveTunnel(8);
    EXPECT_EQ(store.load().activeTunnels, (std::vector<int64_t>{8}));
}

// What may be planted in the state file's place: each reads as the empty state
// at once (a FIFO used to hang every command, /dev/zero to abort on memory),
// and the next change replaces it with a regular file.
TEST_F(ServiceState, OnlyARegularFileOfAtMostOneMebibyteIsRead) {
    const std::string valid = "{\"activeTunnels\": [3], \"autostartInitialized\": true}";
    struct Case {
        const char* name;
        std::function<void()> plant;
        PersistedState want;
    };
    const Case cases[] = {
        {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, {}},
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", path); }, {}},
        {"folder", [&] { fs::create_directory(path); }, {}},
        {"over 1 MiB", [&] { std::ofstream(path) << valid << std::string(1 << 20, ' '); }, {}},
        {"link to a regular file", [&] {
             std::ofstream(tmp / "elsewhere.json") << valid;
             fs::create_symlink(tmp / "elsewhere.json", path);
         }, {std::vector<int64_t>{3}, true, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(path.parent_path());
        fs::create_directories(path.parent_path());
        c.plant();
        EXPECT_EQ(store.load(), c.want);
        if (fs::is_directory(path)) continue;  // a folder cannot be replaced by rename
        store.addActiveTunnel(9);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        EXPECT_EQ(store.load().activeTunnels->back(), 9);
    }
}

TEST_F(ServiceState, ConcurrentWritersLoseNothing) {
    constexpr int kThreads = 16, kPerThread = 25;
    // Each thread adds its own IDs, removes every other one again, and flips
    // the autostart flag on; a lost update would drop an ID or resurrect one.
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                int64_t id = t * 1000 + i;
                store.addActiveTunnel(id);
                if (i % 2 == 1) store.removeActiveTunnel(id);
                if (i == kPerThread / 2) {
                    store.update([](PersistedState& st) {
                        st.autostartInitialized = true;
                        return true;
                    });
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    auto st = store.load();
    ASSERT_TRUE(st.activeTunnels);
    std::set<int64_t> got(st.activeTunnels->begin(), st.activeTunnels->end());
    EXPECT_EQ(got.size(), st.activeTunnels->size()) << "duplicates in the list";
    std::set<int64_t> want;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kPerThread; i += 2) want.insert(t * 1000 + i);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(st.autostartInitialized);
    // Each thread's own IDs stay in the order it added them.
    for (int t = 0; t < kThreads; ++t) {
        int64_t last = -1;
        for (int64_t id : *st.activeTunnels) {
            if (id / 1000 != t) continue;
            EXPECT_GT(id, last);
            last = id;
        }
    }
}

// A write killed between its temporary file and the rename leaves ".state.json.XXXXXX" in
// the agent's folder; the next start removes such files and nothing else of the folder.
TEST_F(ServiceState, LeftoversOfInterruptedWritesGoAtTheNextStart) {
    store.addActiveTunnel(6);
    const fs::path dir = path.parent_path();
    std::ofstream(tmp / "outside.json") << "keep";
    struct Entry {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool removed;
    };
    auto file = [](const fs::path& p) { std::ofstream(p) << "{\"activeTunnels\": [1"; };
    const Entry entries[] = {
        {".state.json.a1B2c3", file, true},
        {".state.json.ZZZZZZ", file, true},
        {".state.json.a1B2c", file, false},    // five characters: not mkstemp's
        {".state.json.a1B2c3d", file, false},  // seven
        {".state.json.a1-2c3", file, false},   // not a letter or digit
        {".other.json.a1B2c3", file, false},   // another file's
        {"state.json.a1B2c3", file, false},    // no leading dot
        {".state.json.d1r2c3", [](const fs::path& p) { fs::create_directory(p); }, false},
        {".state.json.l1n2k3", [&](const fs::path& p) { fs::create_symlink(tmp / "outside.json", p); }, false},
    };
    for (const auto& e : entries) e.make(dir / e.name);

    auto restarted = Service::create(std::make_shared<config::Config>(),
                                     Service::Deps{std::make_shared<secrets::MemoryStore>(), path});
    for (const auto& e : entries) {
        EXPECT_EQ(fs::exists(fs::symlink_status(dir / e.name)), !e.removed) << e.name;
    }
    EXPECT_EQ(platform::readRegularFile(tmp / "outside.json", 16).value_or(""), "keep");
    EXPECT_EQ(readStateFile(path).activeTunnels, (std::vector<int64_t>{6}));
}

TEST_F(ServiceState, UnwritableFolderFailsSilently) {
    fs::create_directories(tmp.path());
    std::ofstream(tmp / "SaldexAgent") << "a file where the folder should be";
    store.addActiveTunnel(1);  // must not throw or crash
    EXPECT_EQ(store.load(), PersistedState{});
}

TEST_F(ServiceState, AStateThatCannotBeWrittenIsLogged) {
    // A folder where the file belongs: the new file cannot replace it.
    fs::create_directories(path);
    store.addActiveTunnel(1);
    EXPECT_EQ(store.load(), PersistedState{});
    auto logged = platform::readRegularFile(path.parent_path() / "logs" / "agent.log", 1 << 20);
    ASSERT_TRUE(logged) << logged.error().text();
    EXPECT_NE(logged->find("[W] Stav agenta nelze uložit do " + path.string() + ": "), std::string::npos) << *logged;
}

TEST_F(ServiceState, InitWithoutStoredSessionAnnouncesSignedOut) {
    std::vector<std::pair<std::string, nlohmann::json>> events;
    auto shell = std::make_shared<TestShell>();
    shell->onEmit = [&](const std::string& name, const nlohmann::json& payload) { events.emplace_back(name, payload); };
    svc->setShell(shell);
    store.addActiveTunnel(5);
    svc->init();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, kEventAuthChanged);
    EXPECT_EQ(events[0].second, false);
    EXPECT_FALSE(svc->isAuthenticated());
    EXPECT_EQ(store.load().activeTunnels, (std::vector<int64_t>{5}));  // nothing restored, nothing dropped
}

TEST(Events, NoticeJson) {
    nlohmann::json j = NoticeEvent{"success", "mServer „Firma 2026\" běží"};
    EXPECT_EQ(j.dump(), "{\"kind\":\"success\",\"message\":\"mServer „Firma 2026\\\" běží\"}");
}

}  // namespace
}  // namespace saldex::app
