#pragma once

// What the desktop tests need around the agent: a real X server (Xvfb), a private session
// bus, child processes, and the X and D-Bus requests a window manager, a tray host or a
// notification server would make. Missing tools fail the tests: CI installs them.

#include <gtest/gtest.h>
// Xlib after gtest: its macros (None, Bool) would break gtest's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/spawn_posix.h"
#include "testutil/eventually.h"

extern char** environ;

namespace saldex::shell::testing {

using namespace std::chrono_literals;

using testutil::eventually;

// A child process with this process's environment; killed unless it ended.
class Child {
public:
    // announceFd: the child's fd 3 is a pipe whose first line announce() returns.
    explicit Child(std::vector<std::string> args, bool announceFd = false) {
        int pipeFds[2] = {-1, -1};
        saldex::platform::SpawnSetup setup;
        if (announceFd) {
            EXPECT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
            posix_spawn_file_actions_adddup2(&setup.actions, pipeFds[1], 3);
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = setup.spawn(&pid_, args[0].c_str(), argv.data(), true, announceFd ? 4 : 3);
        EXPECT_EQ(rc, 0) << "cannot start " << args[0];
        if (rc != 0) pid_ = -1;
        if (announceFd) {
            close(pipeFds[1]);
            announce_ = pipeFds[0];
        }
    }
    ~Child() {
        if (announce_ >= 0) close(announce_);
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // The first line the child writes to its fd 3, or "" when none comes in time.
    std::string announce() {
        std::string line;
        char c;
        pollfd p{announce_, POLLIN, 0};
        while (poll(&p, 1, 15000) > 0 && read(announce_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    bool running() {
        if (pid_ <= 0 || ended_) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == 0) return true;
        ended_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return false;
    }
    // Exit status, -1 when killed by a signal, -2 when still running after the limit.
    int waitFor(std::chrono::milliseconds limit) {
        if (!eventually([&] { return !running(); }, limit)) return -2;
        return status_;
    }

private:
    pid_t pid_ = -1;
    int announce_ = -1;
    bool ended_ = false;
    int status_ = -1;
};

// The processes that pid started, and theirs, whose name starts with prefix.
inline std::vector<pid_t> processesStartedBy(pid_t pid, const std::string& prefix) {
    std::vector<std::pair<pid_t, pid_t>> all;  // (process, parent)
    std::vector<pid_t> found;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > text.size()) continue;
        char state = text[close + 2];
        if (state == 'Z') continue;
        all.emplace_back(std::stoi(name), std::atoi(text.c_str() + close + 4));
        names.push_back(text.substr(open + 1, close - open - 1));
    }
    std::vector<pid_t> family{pid};
    for (size_t i = 0; i < family.size(); ++i) {
        for (size_t j = 0; j < all.size(); ++j) {
            if (all[j].second != family[i]) continue;
            family.push_back(all[j].first);
            if (names[j].starts_with(prefix)) found.push_back(all[j].first);
        }
    }
    return found;
}

// The web engine's processes (WebKit's web and network processes) that pid started, and theirs.
inline std::vector<pid_t> engineProcesses(pid_t pid) { return processesStartedBy(pid, "WebKit"); }

// The window programs that pid started (the kernel keeps 15 bytes of a process's name).
inline std::vector<pid_t> windowProcesses(pid_t pid) { return processesStartedBy(pid, "saldex-agent-wi"); }

// The files that process pid has mapped whose name passes wanted.
inline std::vector<std::string> mappedFiles(pid_t pid, const std::function<bool(const std::string&)>& wanted) {
    std::vector<std::string> found;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        auto slash = line.rfind('/');
        if (slash == std::string::npos) continue;
        std::string file = line.substr(slash + 1);
        if (wanted(file) && std::find(found.begin(), found.end(), file) == found.end()) found.push_back(file);
    }
    return found;
}

// The web engine's libraries that process pid has mapped, by file name.
inline std::vector<std::string> webEngineLibraries(pid_t pid) {
    return mappedFiles(pid, [](const std::string& file) {
        return file.starts_with("libwebkit2gtk") || file.starts_with("libjavascriptcoregtk");
    });
}

// Mesa's GL drivers and the LLVM they load, mapped by process pid.
inline std::vector<std::string> glDriverLibraries(pid_t pid) {
    return mappedFiles(pid, [](const std::string& file) {
        return file.starts_with("libLLVM") || file.find("_dri.so") != std::string::npos || file.starts_with("libgallium");
    });
}

// Runs a command to its end; its exit status.
inline int runCommand(std::vector<std::string> args) {
    Child child(std::move(args));
    return child.waitFor(30s);
}

// An X server and a session bus of this test program's own, set in its environment
// (DISPLAY, DBUS_SESSION_BUS_ADDRESS) for itself and every child. One for the whole program
// (desktopSession()): GLib ends a program whose session bus goes away.
class DesktopSession {
public:
    DesktopSession() {
        // Nothing is started on demand: a keyring or notification daemon would try to prompt
        // or draw; what a test needs it starts itself.
        char config[] = "/tmp/saldex-bus-XXXXXX";
        int fd = mkstemp(config);
        const std::string text =
            "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
        busConfig_ = config;
        bus_ = std::make_unique<Child>(std::vector<std::string>{"dbus-daemon", "--config-file=" + busConfig_, "--nofork",
                                                                "--print-address=3"},
                                       true);
        std::string display = xvfb_.announce();
        EXPECT_FALSE(display.empty()) << "Xvfb did not start (package xvfb)";
        setenv("DISPLAY", (":" + display).c_str(), 1);
        std::string bus = bus_->announce();
        EXPECT_FALSE(bus.empty()) << "dbus-daemon did not start (package dbus)";
        setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
        setenv("GDK_BACKEND", "x11", 1);
        // GTK keeps its settings (the file dialog's) in memory, not in dconf, which has no bus here.
        setenv("GSETTINGS_BACKEND", "memory", 1);
        display_ = XOpenDisplay(nullptr);
        EXPECT_NE(display_, nullptr);
        // A window may go between its listing and a request about it; the request then fails
        // (BadWindow), as the callers expect, instead of ending the program in Xlib's handler.
        XSetErrorHandler(+[](Display*, XErrorEvent* e) -> int {
            if (e->error_code != BadWindow) ADD_FAILURE() << "X error " << int(e->error_code) << ", request " << int(e->request_code);
            return 0;
        });
    }
    ~DesktopSession() {
        if (display_) XCloseDisplay(display_);
        unlink(busConfig_.c_str());
    }

    Display* display() const { return display_; }

    // The top-level windows named title (UTF-8), mapped or not.
    std::vector<Window> windows(const std::string& title) const {
        std::vector<Window> found;
        Window root, parent, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) return found;
        Atom netName = XInternAtom(display_, "_NET_WM_NAME", False);
        Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
        for (unsigned i = 0; i < count; ++i) {
            Atom type;
            int format;
            unsigned long items, after;
            unsigned char* name = nullptr;
            if (XGetWindowProperty(display_, children[i], netName, 0, 1024, False, utf8, &type, &format, &items, &after,
                                   &name) == Success &&
                name) {
                if (title == reinterpret_cast<char*>(name)) found.push_back(children[i]);
                XFree(name);
            }
        }
        if (children) XFree(children);
        return found;
    }
    // The mapped window named title, if one is.
    std::optional<Window> shown(const std::string& title) const {
        for (Window w : windows(title)) {
            XWindowAttributes a;
            if (XGetWindowAttributes(display_, w, &a) && a.map_state == IsViewable) return w;
        }
        return std::nullopt;
    }
    // What a window manager sends for the title bar's close button.
    void requestClose(Window w) const {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, w, False, NoEventMask, &e);
        XFlush(display_);
    }
    // Keys and text as a person types them, into the focused window w (xdotool).
    void type(Window w, const std::vector<std::string>& steps) const {
        ASSERT_EQ(runCommand({"xdotool", "windowfocus", "--sync", std::to_string(w)}), 0) << "xdotool is missing";
        for (const auto& step : steps) {
            // GTK takes a moment to settle each step (a completion popup, a focus change).
            std::this_thread::sleep_for(300ms);
            if (step.starts_with("key:")) {
                EXPECT_EQ(runCommand({"xdotool", "key", "--delay", "30", step.substr(4)}), 0);
            } else {
                EXPECT_EQ(runCommand({"xdotool", "type", "--delay", "30", step}), 0);
            }
        }
    }

private:
    Child xvfb_{{"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, true};
    std::string busConfig_;
    std::unique_ptr<Child> bus_;
    Display* display_ = nullptr;
};

inline DesktopSession& desktopSession() {
    static DesktopSession session;
    return session;
}

// One synchronous call on the session bus; the reply, or nothing (the error in *error).
inline GVariant* busCall(const char* name, const char* path, const char* iface, const char* method, GVariant* args,
                         std::string* error = nullptr) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return nullptr;
    GError* e = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, name, path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  10000, nullptr, &e);
    if (e) {
        if (error) *error = e->message;
        g_error_free(e);
    }
    g_object_unref(bus);
    return reply;
}

inline bool nameOwned(const std::string& name) {
    GVariant* r = busCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                          g_variant_new("(s)", name.c_str()));
    if (!r) return false;
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
    return owned;
}

// The tray menu as a tray host sees it (dbusmenu of the StatusNotifierItem): the id of the
// item labelled label, or -1.
inline int trayItem(const std::string& busName, const std::string& label) {
    const std::string menu = "/org/ayatana/NotificationItem/saldex_agent/Menu";
    for (int id = 1; id < 10; ++id) {
        GVariant* r = busCall(busName.c_str(), menu.c_str(), "com.canonical.dbusmenu", "GetProperty",
                              g_variant_new("(is)", id, "label"));
        if (!r) continue;
        GVariant* v = nullptr;
        g_variant_get(r, "(v)", &v);
        bool match = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) && label == g_variant_get_string(v, nullptr);
        g_variant_unref(v);
        g_variant_unref(r);
        if (match) return id;
    }
    return -1;
}

// A click on a tray menu item, as the tray host sends it.
inline bool clickTrayItem(const std::string& busName, int id) {
    GVariant* r = busCall(busName.c_str(), "/org/ayatana/NotificationItem/saldex_agent/Menu", "com.canonical.dbusmenu",
                          "Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
    return r != nullptr;
}

}  // namespace saldex::shell::testing
