#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
    EXPECT_EQ(*readFile(file), "hello");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(dir / "a"), 0700u);
    EXPECT_EQ(modeOf(dir / "a" / "b"), 0700u);
}

TEST_F(Files, ReplacesWholeAndLeavesNoTemporaryFile) {
    auto file = dir / "f";
    ASSERT_TRUE(writeFileOwnerOnly(file, std::string(10000, 'x')));
    ASSERT_TRUE(writeFileOwnerOnly(file, "short"));
    EXPECT_EQ(*readFile(file), "short");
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
        auto got = readFile(file);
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
    EXPECT_FALSE(readFile(dir / "missing"));
}

TEST(Paths, UserConfigDirFollowsXdgThenHome) {
    testutil::ScopedEnv env;
    env.set("XDG_CONFIG_HOME", "/x/config");
    env.set("HOME", "/home/u");
    EXPECT_EQ(*userConfigDir(), fs::path("/x/config"));
    env.set("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(*userConfigDir(), fs::path("/home/u/.config"));
    env.set("XDG_CONFIG_HOME", "relative/dir");
    EXPECT_FALSE(userConfigDir());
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
