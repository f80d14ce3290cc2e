#include "buildinfo/buildinfo.h"

#include <gtest/gtest.h>

#include <ctime>

#include "testutil/scoped_env.h"

namespace saldex::buildinfo {
namespace {

TEST(Version, BuildValueThenShortRevisionThenDev) {
    struct Case {
        std::string build, revision, want;
    };
    const Case cases[] = {
        {"v1.1.0", "0123456789abcdef", "v1.1.0"},
        {"", "0123456789abcdef", "0123456"},
        {"", "01234567", "0123456"},
        {"", "0123456", "0123456"},  // shorter than 8: used whole
        {"", "abc", "abc"},
        {"", "", "dev"},
    };
    for (const auto& c : cases) EXPECT_EQ(versionFrom(c.build, c.revision), c.want) << c.build << "|" << c.revision;
}

// The display depends on the local zone, so each case pins TZ for real.
TEST(BuildDate, ShownInLocalTimeOrUnchanged) {
    struct Case {
        std::string tz, build, commit, want;
    };
    const Case cases[] = {
        {"Europe/Prague", "2026-06-19T12:24:50+02:00", "", "19.06.2026 12:24"},
        {"UTC", "2026-06-19T12:24:50+02:00", "", "19.06.2026 10:24"},
        {"UTC", "2026-12-31T23:59:59.123-01:30", "", "01.01.2027 01:29"},
        {"Europe/Prague", "", "2026-01-05T08:00:00Z", "05.01.2026 09:00"},
        {"UTC", "2024-02-29T00:00:00Z", "", "29.02.2024 00:00"},
        {"UTC", "19.06.2026", "2026-01-05T08:00:00Z", "19.06.2026"},  // not RFC 3339: shown as set
        {"UTC", "2026-02-30T00:00:00Z", "", "2026-02-30T00:00:00Z"},
        {"UTC", "2026-06-19 12:24:50Z", "", "2026-06-19 12:24:50Z"},
        {"UTC", "2026-06-19T12:24:50", "", "2026-06-19T12:24:50"},
        {"UTC", "2026-06-19T12:24:50Zjunk", "", "2026-06-19T12:24:50Zjunk"},
        {"UTC", "", "", ""},
    };
    testutil::ScopedEnv env;
    for (const auto& c : cases) {
        env.set("TZ", c.tz);
        tzset();
        EXPECT_EQ(buildDateFrom(c.build, c.commit), c.want) << c.tz << " " << c.build << "|" << c.commit;
    }
    env.set("TZ", std::nullopt);
    tzset();
}

TEST(VcsRecord, RevisionIsRecordedFromTheCheckout) {
    std::string rev = vcsSetting("vcs.revision");
    if (vcsSetting("vcs").empty()) {
        EXPECT_TRUE(rev.empty());  // built outside a git checkout
        return;
    }
    EXPECT_EQ(rev.size(), 40u);
    EXPECT_EQ(rev.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_FALSE(vcsSetting("vcs.time").empty());
    EXPECT_EQ(vcsSetting("no.such.key"), "");
    EXPECT_EQ(version(), versionFrom("", rev));  // the test build sets no version
}

}  // namespace
}  // namespace saldex::buildinfo
