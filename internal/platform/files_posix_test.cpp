#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "platform/paths.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"

namespace saldex::platform {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
protected:
    testutil::TempDir tmp;
    const fs::path& dir = tmp.path();
};

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST_F(Files, WritesOwnerOnlyAndCreatesFolders) {
    ::umask(022);
    auto file = dir / "a" / "b" / "state.json";
    ASSERT_TRUE(writeFileOwnerOnly(file, "hello"));
    EXPECT_EQ(*readRegularFile(file, 1 << 20), "hello");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(dir / "a"), 0700u);
    EXPECT_EQ(modeOf(dir / "a" / "b"), 0700u);
}

TEST_F(Files, ReplacesWholeAndLeavesNoTemporaryFile) {
    auto file = dir / "f";
    ASSERT_TRUE(writeFileOwnerOnly(file, std::string(10000, 'x')));
    ASSERT_TRUE(writeFileOwnerOnly(file, "short"));
    EXPECT_EQ(*readRegularFile(file, 1 << 20), "short");
    int entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST_F(Files, ReadersNeverSeeATornFile) {
    auto file = dir / "f";
    const std::string a(64 * 1024, 'a'), b(128 * 1024, 'b');
    ASSERT_TRUE(writeFileOwnerOnly(file, a));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) ASSERT_TRUE(writeFileOwnerOnly(file, i % 2 ? a : b));
        stop = true;
    });
    int reads = 0;
    while (!stop) {
        auto got = readRegularFile(file, 1 << 20);
        ASSERT_TRUE(got);
        ASSERT_TRUE(*got == a || *got == b) << "torn read of " << got->size() << " bytes";
        ++reads;
    }
    writer.join();
    EXPECT_GT(reads, 0);
}

TEST_F(Files, FailsWhereTheFolderCannotBeMade) {
    auto blocker = dir / "blocker";
    ASSERT_TRUE(writeFileOwnerOnly(blocker, "x"));
    auto r = writeFileOwnerOnly(blocker / "sub" / "f", "y");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("blocker"), std::string::npos);
}

TEST_F(Files, AnExistingFolderOfOursIsTightenedButNotItsParent) {
    ::umask(022);
    auto agent = dir / "config" / "SaldexAgent";
    fs::create_directories(agent);
    ::chmod((dir / "config").c_str(), 0755);
    ::chmod(agent.c_str(), 0755);
    ASSERT_TRUE(writeFileOwnerOnly(agent / "state.json", "{}"));
    EXPECT_EQ(modeOf(agent), 0700u);
    EXPECT_EQ(modeOf(dir / "config"), 0755u);
}

// What may be planted where a file of ours is expected.
TEST_F(Files, ReadsOnlyRegularFilesUpToTheCap) {
    std::ofstream(dir / "small") << "abc";
    std::ofstream(dir / "big") << std::string(1025, 'x');
    std::ofstream(dir / "exact") << std::string(1024, 'x');
    fs::create_symlink(dir / "small", dir / "link-to-small");
    fs::create_symlink("/dev/zero", dir / "zero");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");
    struct Case {
        const char* name;
        const char* want;  // content, or nullptr for a refusal
        const char* error;
    };
    const Case cases[] = {
        {"small", "abc", nullptr},
        {"link-to-small", "abc", nullptr},
        {"exact", nullptr, nullptr},
        {"big", nullptr, "je větší než 1024 bajtů"},
        {"zero", nullptr, "není běžný soubor"},
        {"fifo", nullptr, "není běžný soubor"},
        {"folder", nullptr, "není běžný soubor"},
        {"missing", nullptr, "nelze otevřít"},
    };
    for (const auto& c : cases) {
        auto path = dir / c.name;
        auto got = readRegularFile(path, 1024);
        if (c.want || !c.error) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().text();
            EXPECT_EQ(*got, c.want ? std::string(c.want) : std::string(1024, 'x')) << c.name;
            continue;
        }
        ASSERT_FALSE(got) << c.name;
        EXPECT_NE(got.error().text().find("„" + path.string() + "\""), std::string::npos) << got.error().text();
        EXPECT_NE(got.error().text().find(c.error), std::string::npos) << got.error().text();
    }
}

TEST(Paths, UserConfigDirFollowsXdgThenHome) {
    testutil::ScopedEnv env;
    env.set("XDG_CONFIG_HOME", "/x/config");
    env.set("HOME", "/home/u");
    EXPECT_EQ(*userConfigDir(), fs::path("/x/config"));
    env.set("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(*userConfigDir(), fs::path("/home/u/.config"));
    // A relative value is ignored, never resolved against the working folder.
    env.set("XDG_CONFIG_HOME", "relative/dir");
    EXPECT_EQ(*userConfigDir(), fs::path("/home/u/.config"));
    env.set("XDG_CONFIG_HOME", std::nullopt);
    env.set("HOME", std::nullopt);
    EXPECT_FALSE(userConfigDir());
    env.set("TMPDIR", "/var/tmp/x");
    EXPECT_EQ(userConfigDirOrTemp(), fs::path("/var/tmp/x"));
}

TEST(Paths, ExecutableAndWorkingDir) {
    auto exe = executablePath();
    ASSERT_TRUE(exe);
    EXPECT_EQ(exe->filename(), "platform_test");
    EXPECT_EQ(*workingDir(), fs::current_path());
}

}  // namespace
}  // namespace saldex::platform
