#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tunnel/testing_support.h"

namespace saldex::tunnel {
namespace {

using testing::ManagerTest;
using testing::opts;

// The document holds the frps token: only its owner may read it or list its folder.
TEST_F(ManagerTest, TheDocumentAndItsFolderAreTheOwnersAlone) {
    ASSERT_TRUE(manager_->start(opts(42, doc())));
    ASSERT_TRUE(rec_.waitCount(2));
    struct stat st {};
    ASSERT_EQ(::stat(file(42).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file(42).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace saldex::tunnel
