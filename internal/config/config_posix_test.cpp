#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "config/config.h"
#include "testutil/temp_dir.h"

namespace saldex::config {
namespace {

namespace fs = std::filesystem;

// Only regular files are read: a FIFO would hang the start and a device would
// never end; both count as unreadable and the next file still counts.
TEST(DotEnv, OnlyRegularFilesAreRead) {
    testutil::TempDir dir;
    std::ofstream(dir / "real", std::ios::binary) << "A=1\n";
    fs::create_symlink(dir / "real", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero");
    fs::create_directory(dir / "folder");
    auto m = loadDotEnv({dir / "fifo", dir / "zero", dir / "folder", dir / "link"});
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"A", "1"}}));
}

}  // namespace
}  // namespace saldex::config
