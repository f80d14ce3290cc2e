/*
 * Exercises the Linux autostart entry on real files, with HOME and XDG_CONFIG_HOME pointed into a
 * temporary folder so the developer's own autostart stays untouched. Entries written by enable are
 * read back through execOf and parseExec, an independent reader that reverses the writer's
 * quoting, so the tests compare arguments and not escaped text. Other cases plant entries by hand,
 * or put a FIFO or a folder in their place, and check what isEnabled makes of them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "autostart/autostart.h"
#include "platform/paths.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"

namespace saldex::autostart {
namespace {

namespace fs = std::filesystem;

// The arguments of an Exec value as a desktop reads them: the key file's escapes first,
// then the quoting, then "%%" as one "%". nullopt for a value the rules refuse.
std::optional<std::vector<std::string>> parseExec(const std::string& value) {
    // The escapes are undone over the whole value before any quote is looked at, because the
    // writer applies them last. One backslash in a path is doubled by the quoting and again by the
    // key file, so four stand in the entry; this pass leaves two and the quoting pass one.
    std::string s;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            s += value[i];
            continue;
        }
        // A backslash with nothing after it escapes nothing, so the value is refused.
        if (++i == value.size()) return std::nullopt;
        switch (value[i]) {
            case 's': s += ' '; break;
            case 'n': s += '\n'; break;
            case 't': s += '\t'; break;
            case 'r': s += '\r'; break;
            case '\\': s += '\\'; break;
            default: return std::nullopt;
        }
    }
    std::vector<std::string> args;
    std::string cur;
    bool inArg = false, quoted = false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\') {
                // The end check comes first, so s[i] is compared only when a character follows the
                // backslash. Within quotes just these four characters may be escaped.
                if (++i == s.size() || std::string_view("\"`$\\").find(s[i]) == std::string_view::npos) return std::nullopt;
                cur += s[i];
            } else {
                cur += c;
            }
        } else if (c == ' ') {
            if (inArg) args.push_back(cur);
            cur.clear();
            inArg = false;
        } else if (c == '"') {
            // Setting inArg here makes an empty pair of quotes count as an argument, though cur
            // stays empty.
            quoted = inArg = true;
        } else {
            cur += c;
            inArg = true;
        }
    }
    if (quoted) return std::nullopt;
    // The last argument has no space after it to push it.
    if (inArg) args.push_back(cur);
    for (auto& a : args) {
        std::string out;
        for (size_t i = 0; i < a.size(); ++i) {
            if (a[i] == '%') {
                // "%%f" passes and becomes "%f", while a lone "%f" is refused: a path whose
                // percent sign was not doubled fails the test.
                if (i + 1 == a.size() || a[i + 1] != '%') return std::nullopt;  // a field code
                ++i;
            }
            out += a[i];
        }
        a = out;
    }
    return args;
}

std::string readAll(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Without an Exec line the result is empty, which parseExec turns into an empty list, so a
// comparison with the expected arguments fails.
std::string execOf(const std::string& entry) {
    std::istringstream in(entry);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Exec=", 0) == 0) return line.substr(5);
    }
    return "";
}

class AutostartTest : public testing::Test {
protected:
    void SetUp() override {
        env_.set("HOME", (home_ / "home").string());
        env_.set("XDG_CONFIG_HOME", (home_ / "config").string());
    }
    fs::path entry() const { return home_ / "config" / "autostart" / "cz.saldex.Agent.desktop"; }
    void write(const std::string& text) {
        // A test may write an entry before enable has made the folder.
        fs::create_directories(entry().parent_path());
        std::ofstream(entry()) << text;
    }
    // Declared before env_, so the folder is destroyed after it.
    testutil::TempDir home_;
    testutil::ScopedEnv env_;
};

// The entry names the agent beside the running program, whichever program (here the test,
// as saldex-cli would) turns it on.
TEST_F(AutostartTest, EnableWritesAnOwnerOnlyEntryThatStartsTheAgentMinimized) {
    ASSERT_EQ(isEnabled(), false);
    ASSERT_TRUE(enable());
    EXPECT_EQ(entryPath(), entry().string());
    struct stat st {};
    ASSERT_EQ(::stat(entry().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = readAll(entry());
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u) << text;
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
    auto self = platform::executablePath();
    ASSERT_TRUE(self);
    EXPECT_EQ(parseExec(execOf(text)),
              (std::vector<std::string>{(self->parent_path() / "saldex-agent").string(), "--minimized"}));
    EXPECT_EQ(isEnabled(), true);

    // Enabling again replaces the entry, whatever it held.
    write("[Desktop Entry]\nExec=/elsewhere/agent\nHidden=true\n");
    ASSERT_TRUE(enable());
    // Equality with the first text shows that nothing of the planted entry survives, Hidden=true
    // included, which would have kept autostart off.
    EXPECT_EQ(readAll(entry()), text);

    ASSERT_TRUE(disable());
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_EQ(isEnabled(), false);
    EXPECT_TRUE(disable()) << "a missing entry is already off";
}

TEST_F(AutostartTest, RelativeConfigHomeIsIgnored) {
    // A relative value must fall back to .config under HOME; the last check looks in the working
    // directory, where a relative path would have landed.
    env_.set("XDG_CONFIG_HOME", "relative/config");
    ASSERT_TRUE(enable());
    EXPECT_TRUE(fs::exists(home_ / "home" / ".config" / "autostart" / "cz.saldex.Agent.desktop"));
    EXPECT_FALSE(fs::exists("relative"));
}

TEST_F(AutostartTest, WhatAnExistingEntryMeans) {
    struct Case {
        const char* name;
        std::string text;
        bool on;
    };
    // Only Hidden=true within the [Desktop Entry] group turns an entry off, so even an empty file
    // counts as on.
    const Case cases[] = {
        {"another executable", "[Desktop Entry]\nType=Application\nExec=/opt/other/saldex-agent --minimized\n", true},
        {"hidden", "[Desktop Entry]\nExec=/x\nHidden=true\n", false},
        {"hidden, blanks around =", "[Desktop Entry]\nExec=/x\nHidden = true\n", false},
        {"not hidden", "[Desktop Entry]\nExec=/x\nHidden=false\n", true},
        {"Hidden of another group", "[Desktop Entry]\nExec=/x\n[Desktop Action quit]\nHidden=true\n", true},
        {"empty", "", true},
    };
    for (const auto& c : cases) {
        write(c.text);
        auto on = isEnabled();
        ASSERT_TRUE(on) << c.name;
        EXPECT_EQ(*on, c.on) << c.name;
    }
}

TEST_F(AutostartTest, UnreadableEntryIsOffWithTheError) {
    fs::create_directories(entry().parent_path());
    // A FIFO exists and its status can be read, so the error has to come from the reading step. A
    // plain blocking open would hang here, waiting for a writer.
    ASSERT_EQ(::mkfifo(entry().c_str(), 0600), 0);
    auto fifo = isEnabled();
    ASSERT_FALSE(fifo);
    EXPECT_NE(fifo.error().text().find(entry().string()), std::string::npos) << fifo.error().text();
    // The FIFO has to go before a folder can take the same path.
    fs::remove(entry());
    fs::create_directories(entry());
    EXPECT_FALSE(isEnabled()) << "a folder in the entry's place";
}

TEST(ExecLine, PathsRoundTripByTheDesktopEntryRules) {
    // Each path brings characters that one layer treats specially: spaces, quotes, backslashes,
    // percent signs, shell characters, and a tab with a newline.
    const std::string paths[] = {
        "/opt/saldex/saldex-agent",
        "/home/jan novák/Saldex Agent/saldex-agent",
        "/tmp/\"quoted\" and 'single'/agent",
        "/tmp/back\\slash\\\\double/agent",
        "/tmp/100% sure/%f%u/agent",
        "/tmp/$HOME `id` ;&|<>*?#()~/agent",
        "/tmp/tab\there/new\nline/agent",
    };
    for (const auto& p : paths) {
        std::string line = execLine(p);
        // A raw newline would end the Exec line early and leave the rest of the path as a line of
        // its own.
        EXPECT_EQ(line.find('\n'), std::string::npos) << "one line: " << line;
        EXPECT_EQ(parseExec(line), (std::vector<std::string>{p, "--minimized"})) << line;
    }
}

}  // namespace
}  // namespace saldex::autostart
