/*
 * Runs real programs such as /bin/echo, /bin/sh and /bin/sleep and checks what the caller gets
 * back, down to the exact Czech error text. runCollect blocks and returns output and an optional
 * error side by side, so a failed run still shows what it printed. startDetached returns at once
 * with a pid and an exit signal, and needs the io context of a live core::Runtime. Where a child
 * sleeps for 300 s, passing depends on it being ended early.
 */
#include "platform/process.h"
#include "platform/spawn_posix.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "core/runtime.h"
#include "testutil/threads.h"

namespace saldex::platform {
namespace {

using namespace std::chrono_literals;
using core::Context;

TEST(RunCollect, ArgumentsReachTheProgramVerbatim) {
    // No shell: quotes, semicolons and substitutions arrive as plain text.
    auto marker = std::filesystem::temp_directory_path() / "saldex-process-test-injected";
    // A marker left by an earlier run would fail the last check although nothing was injected this
    // time.
    std::filesystem::remove(marker);
    auto r = runCollect(Context::background(), "/bin/echo",
                        {"a b", "c;d", "$(touch " + marker.string() + ")", "\"q\""});
    ASSERT_FALSE(r.error) << r.error->text();
    // echo joins its arguments with one space, so the quotes around q survive only if no shell
    // parsed them.
    EXPECT_EQ(r.output, "a b c;d $(touch " + marker.string() + ") \"q\"\n");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunCollect, CollectsErrorOutputAndReportsExitStatus) {
    // ls complains on standard error, so finding the folder's name in the output proves that
    // stream is collected too. Status 2 is GNU ls's answer to a command-line argument it cannot
    // access.
    auto r = runCollect(Context::background(), "/bin/ls", {"/nonexistent-saldex-folder"});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text(), "program skončil s kódem 2");
    EXPECT_NE(r.output.find("nonexistent-saldex-folder"), std::string::npos);

    // $$ is the shell's own pid: it dies by a signal and has no exit code, which calls for the
    // other error text.
    r = runCollect(Context::background(), "/bin/sh", {"-c", "kill -TERM $$"});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text(), "program byl ukončen signálem SIGTERM");
}

// A fed child reads its input to the end; one that stops reading early neither blocks us nor
// ends us with SIGPIPE; its standard error goes to the output or stays ours, as asked.
TEST(RunCollect, FeedsInputAndKeepsErrorsApartWhenAsked) {
    // 4 << 20 is 4194304 bytes, so wc must print "4194304", which it can do only after seeing the
    // end of its input.
    const std::string big(4 << 20, 'x');  // more than any socket buffer holds
    struct Case {
        const char* name;
        std::string script, input;
        bool errorsInOutput;
        std::string output;
        const char* error;  // nullptr: none
    };
    // With "exit 3" the child leaves most of the input unread, and its status must win over the
    // failed write. The last cat returns only if its empty input is closed.
    const Case cases[] = {
        {"echoed", "cat; echo chyba >&2", "řádek\n", true, "řádek\nchyba\n", nullptr},
        {"errors kept apart", "cat; echo chyba >&2", "řádek\n", false, "řádek\n", nullptr},
        {"counted to its end", "wc -c", big, true, std::to_string(big.size()) + "\n", nullptr},
        {"stops reading at once", "exit 3", big, true, "", "program skončil s kódem 3"},
        {"no input: reads nothing", "cat", "", true, "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The limit turns a deadlock between feeding and reading into a failed case instead of a
        // hang.
        auto r = runCollect(Context::withTimeout(Context::background(), 60s), "/bin/sh", {"-c", c.script},
                            RunFeed{c.input, c.errorsInOutput});
        EXPECT_EQ(r.error ? r.error->text() : "", c.error ? c.error : "");
        EXPECT_EQ(r.output, c.output);
    }
}

TEST(RunCollect, MissingProgramIsAStartError) {
    auto r = runCollect(Context::background(), "/nonexistent/Pohoda.exe", {});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text(), "program „/nonexistent/Pohoda.exe\" nelze spustit: soubor nebo složka neexistuje");
}

TEST(RunCollect, EndedContextKillsTheProgram) {
    auto ctx = Context::withTimeout(Context::background(), 200ms);
    auto start = core::Clock::now();
    auto r = runCollect(ctx, "/bin/sleep", {"300"});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text(), "program byl ukončen: vypršel časový limit");
    // The kind must remain recognisable beneath the text put in front of it.
    EXPECT_TRUE(r.error->is(core::ErrorKind::DeadlineExceeded));
    EXPECT_LT(core::Clock::now() - start, 60s);  // not the program's 300 s
}

TEST(RunCollect, WaitsForTheChildAndTheContextTogether) {
    // A cancel from another thread ends the wait at once, whatever the program does.
    auto ctx = Context::withCancel(Context::background());
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        ctx.cancel();
    });
    auto start = core::Clock::now();
    auto r = runCollect(ctx, "/bin/sleep", {"300"});
    // Joined before any ASSERT can return: destroying a joinable thread would terminate the whole
    // test program.
    canceller.join();
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->is(core::ErrorKind::Cancelled));
    EXPECT_LT(core::Clock::now() - start, 60s);

    // Output closed early: the program's end is still awaited, and its output kept.
    r = runCollect(Context::withTimeout(Context::background(), 60s), "/bin/sh",
                   {"-c", "echo early; exec >&- 2>&-; sleep 0.3; exit 4"});
    ASSERT_TRUE(r.error);
    // The shell closes both its streams 0.3 s before it exits, so taking end of output for end of
    // program would lose the 4.
    EXPECT_EQ(r.error->text(), "program skončil s kódem 4");
    EXPECT_EQ(r.output, "early\n");
}

TEST(RunCollect, AlreadyEndedContextStartsNothing) {
    auto ctx = Context::withCancel(Context::background());
    ctx.cancel();
    auto r = runCollect(ctx, "/bin/echo", {"x"});
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->is(core::ErrorKind::Cancelled));
    // echo would have printed "x" and a newline.
    EXPECT_EQ(r.output, "");
}

TEST(StartDetached, ExitSignalFiresWhenTheProcessEnds) {
    core::Runtime rt(1, 1);
    auto st = startDetached(rt.io(), "/bin/true", {});
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_TRUE(st->exited.wait(Context::withTimeout(Context::background(), 30s)));
    EXPECT_TRUE(st->exited.fired());
}

TEST(StartDetached, SignalStaysUnfiredWhileRunningAndFiresOnKill) {
    core::Runtime rt(1, 1);
    // Counted once the runtime exists, so its own threads are in the baseline and three children
    // must add none.
    const std::size_t threads = testutil::threadCount();
    std::vector<Started> running;
    for (int i = 0; i < 3; ++i) {
        auto st = startDetached(rt.io(), "/bin/sleep", {"300"});
        ASSERT_TRUE(st) << st.error().text();
        running.push_back(*st);
    }
    EXPECT_EQ(testutil::threadCount(), threads) << "the io thread watches them all";
    for (const auto& st : running) {
        // Checked just before each kill, so on later rounds it also shows that ending one child
        // leaves the others' signals alone.
        EXPECT_FALSE(st.exited.fired());
        ::kill(static_cast<pid_t>(st.pid), SIGTERM);
        EXPECT_TRUE(st.exited.wait(Context::withTimeout(Context::background(), 30s)));
    }
}

TEST(StartDetached, MissingProgramFails) {
    core::Runtime rt(1, 1);
    auto st = startDetached(rt.io(), "/nonexistent/Pohoda.exe", {"/http", "start", "x"});
    // A failed start is reported by the call itself, so there is no signal to wait on.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "program „/nonexistent/Pohoda.exe\" nelze spustit: soubor nebo složka neexistuje");
}

TEST(CreateTempFile, NewOwnerOnlyFileEachTime) {
    auto dir = std::filesystem::temp_directory_path();
    auto a = createTempFile(dir, "pohoda-mservers-", ".xml");
    auto b = createTempFile(dir, "pohoda-mservers-", ".xml");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->extension(), ".xml");
    // The mode must be exactly 0600; any group or other bit fails the comparison.
    EXPECT_EQ(std::filesystem::status(*a).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The call leaves real files behind, and removing them falls to the caller.
    std::filesystem::remove(*a);
    std::filesystem::remove(*b);
}

}  // namespace
}  // namespace saldex::platform
