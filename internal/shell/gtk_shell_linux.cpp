#include "shell/gtk_shell.h"

#include <fmt/format.h>
#include <glib-unix.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <csignal>
#include <deque>
#include <iostream>
#include <optional>
#include <string_view>
#include <vector>

#include "bridge/lifecycle.h"
#include "platform/paths.h"
#include "shell/gobject_signal.h"
#include "shell/icon.h"
#include "shell/page_bridge.h"
#include "shell/page_script.h"
#include "shell/show_trace.h"

namespace saldex::shell {

using nlohmann::json;

namespace {

// How long a window program told to go may take before it is ended.
constexpr guint kWindowEndSeconds = 10;

// What the user hears when the window program cannot start or ends before it is let go.
constexpr const char* kWindowFailedTitle = "Okno Saldex Agent nelze otevřít";
constexpr const char* kWindowFailedBody =
    "Okno aplikace se nepodařilo spustit. Zkuste ho otevřít znovu; pokud potíže trvají, přeinstalujte Saldex Agent.";

// Whether a call on the bus is a tray host opening the menu (dbusmenu): its AboutToShow, or
// its "opened" event, which hosts send before they show the menu.
bool opensTrayMenu(GDBusMessage* message) {
    if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return false;
    if (g_strcmp0(g_dbus_message_get_interface(message), "com.canonical.dbusmenu") != 0) return false;
    std::string_view member = g_dbus_message_get_member(message) ? g_dbus_message_get_member(message) : "";
    if (member == "AboutToShow" || member == "AboutToShowGroup") return true;
    GVariant* body = g_dbus_message_get_body(message);
    if (member == "Event" && body && g_variant_is_of_type(body, G_VARIANT_TYPE("(isvu)"))) {
        const char* event = nullptr;
        g_variant_get_child(body, 1, "&s", &event);
        return g_strcmp0(event, "opened") == 0;
    }
    if (member == "EventGroup" && body && g_variant_is_of_type(body, G_VARIANT_TYPE("(a(isvu))"))) {
        GVariant* events = g_variant_get_child_value(body, 0);
        bool opened = false;
        for (gsize i = 0; i < g_variant_n_children(events) && !opened; ++i) {
            GVariant* item = g_variant_get_child_value(events, i);
            const char* event = nullptr;
            g_variant_get_child(item, 1, "&s", &event);
            opened = g_strcmp0(event, "opened") == 0;
            g_variant_unref(item);
        }
        g_variant_unref(events);
        return opened;
    }
    return false;
}


}  // namespace

struct GtkShell::FileRequest {
    std::function<void(core::Result<std::string>)> answer;
    GtkFileChooserNative* dialog = nullptr;
};

// One running window program and the JSON lines to and from it, on the loop. It ends when its
// stdin closes; onEnded runs once it has ended and all it wrote has been read.
struct GtkShell::WindowProcess : std::enable_shared_from_this<WindowProcess> {
    GSubprocess* process = nullptr;
    GOutputStream* in = nullptr;
    GDataInputStream* out = nullptr;
    std::function<void(const json&)> onLine;
    std::function<void()> onEnded;
    std::deque<std::string> queue;
    bool writing = false;
    bool closing = false;
    bool exited = false;
    bool outDone = false;
    // Told to go (the main window past its release time): it hands over its view state and ends.
    bool releasing = false;
    // Asked to show its window (not only started ahead of a show).
    bool shown = false;
    unsigned page = 0;
    pid_t pid = 0;

    ~WindowProcess() {
        if (out) g_object_unref(out);
        if (process) g_object_unref(process);
    }

    void start() {
        // Kept: the process's identifier goes as it ends, before all it wrote has been read.
        const char* id = g_subprocess_get_identifier(process);
        pid = id ? static_cast<pid_t>(std::atoi(id)) : 0;
        in = g_subprocess_get_stdin_pipe(process);
        GInputStream* stdoutPipe = g_subprocess_get_stdout_pipe(process);
        out = g_data_input_stream_new(stdoutPipe);
        readNext();
        g_subprocess_wait_async(process, nullptr,
                                +[](GObject*, GAsyncResult*, gpointer data) {
                                    std::unique_ptr<std::shared_ptr<WindowProcess>> self(
                                        static_cast<std::shared_ptr<WindowProcess>*>(data));
                                    (*self)->exited = true;
                                    (*self)->endIfDone();
                                },
                                new std::shared_ptr(shared_from_this()));
    }
    void send(const json& line) {
        if (closing || exited) return;
        queue.push_back(jsonLine(line));
        if (!writing) writeNext();
    }
    // Its stdin ends once what was sent is written: the window program ends.
    void close() {
        closing = true;
        if (!writing) writeNext();
    }

private:
    void writeNext() {
        writing = !queue.empty() && in;
        if (!writing) {
            if (closing && in) {
                // A pipe's close does not wait; an error means the reader is gone already.
                g_output_stream_close(in, nullptr, nullptr);
                in = nullptr;
            }
            return;
        }
        const std::string& text = queue.front();
        g_output_stream_write_all_async(in, text.data(), text.size(), G_PRIORITY_DEFAULT, nullptr,
                                        +[](GObject* source, GAsyncResult* result, gpointer data) {
                                            std::unique_ptr<std::shared_ptr<WindowProcess>> self(
                                                static_cast<std::shared_ptr<WindowProcess>*>(data));
                                            auto& w = **self;
                                            w.queue.pop_front();
                                            if (!g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr,
                                                                                  nullptr)) {
                                                // The window program has gone: nothing more reaches it.
                                                w.queue.clear();
                                                w.in = nullptr;
                                            }
                                            w.writeNext();
                                        },
                                        new std::shared_ptr(shared_from_this()));
    }
    void readNext() {
        g_data_input_stream_read_line_async(
            out, G_PRIORITY_DEFAULT, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<WindowProcess>> self(static_cast<std::shared_ptr<WindowProcess>*>(data));
                auto& w = **self;
                gsize size = 0;
                char* text = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result, &size, nullptr);
                if (!text) {
                    w.outDone = true;
                    return w.endIfDone();
                }
                json line = json::parse(std::string_view(text, size), nullptr, false);
                g_free(text);
                if (line.is_object() && w.onLine) w.onLine(line);
                w.readNext();
            },
            new std::shared_ptr(shared_from_this()));
    }
    void endIfDone() {
        if (!exited || !outDone || !onEnded) return;
        auto ended = std::move(onEnded);
        onEnded = nullptr;
        onLine = nullptr;
        ended();
    }
};

GtkShell::GtkShell(std::shared_ptr<app::Service> service, Options options, std::string appId, std::string windowProgram)
    : service_(std::move(service)),
      ops_(service_),
      options_(options),
      appId_(std::move(appId)),
      windowProgram_(std::move(windowProgram)) {}

GtkShell::~GtkShell() {
    if (stopper_.joinable()) stopper_.join();
    if (bus_) g_object_unref(bus_);
    if (releaseTimer_) g_source_remove(releaseTimer_);
    if (indicator_) g_object_unref(indicator_);
    if (icon_) g_object_unref(icon_);
    if (app_) g_object_unref(app_);
}

void GtkShell::dispatch(std::function<void()> task) {
    struct Task {
        std::weak_ptr<GtkShell> shell;
        std::function<void()> fn;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* task = static_cast<Task*>(data);
            if (auto shell = task->shell.lock()) task->fn();
            return G_SOURCE_REMOVE;
        },
        new Task{weak_from_this(), std::move(task)}, [](gpointer data) { delete static_cast<Task*>(data); });
}

core::Result<int> GtkShell::run(std::function<void()> started) {
    // GDK's GL support, which this process never uses, would load Mesa's driver with LLVM (some
    // 45 MiB resident) into the tray-resident agent on X11 as the display opens. A GDK_GL set
    // by the user stays (and reaches the window program, which draws without it too).
    g_setenv("GDK_GL", "disable", FALSE);
    if (!gtk_init_check(nullptr, nullptr)) {
        return core::fail("Okno agenta nelze otevřít: není k dispozici grafické prostředí (proměnná DISPLAY).");
    }
    // A window program that has ended leaves its pipe closed; writing to it must fail, not end the agent.
    std::signal(SIGPIPE, SIG_IGN);
    loopThread_ = std::this_thread::get_id();
    started_ = std::move(started);
    app_ = gtk_application_new(appId_.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_application_set_option_context_summary(G_APPLICATION(app_), "Saldex Agent");
    auto self = this;
    connectSignal(app_, "startup", G_CALLBACK(+[](GApplication*, gpointer data) { (*static_cast<GtkShell**>(data))->startup(); }),
            self);
    connectSignal(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer data) { (*static_cast<GtkShell**>(data))->activate(); }),
            self);
    // Our own options are read already; GApplication sees only the program name, so that a
    // second launch forwards nothing but the wish to be shown.
    char name[] = "saldex-agent";
    char* argv[] = {name, nullptr};
    int status = g_application_run(G_APPLICATION(app_), 1, argv);
    if (menuFilter_) g_dbus_connection_remove_filter(bus_, menuFilter_);
    menuFilter_ = 0;
    if (stopper_.joinable()) stopper_.join();
    cancelRelease();
    // The window programs were told to go as the quitting began; none outlives the agent.
    auto deadline = g_get_monotonic_time() + G_TIME_SPAN_SECOND * kWindowEndSeconds;
    while (!children_.empty() && g_get_monotonic_time() < deadline) {
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(10'000);
    }
    for (auto& child : children_) g_subprocess_force_exit(child->process);
    children_.clear();
    window_.reset();
    return status;
}

void GtkShell::startup() {
    // The icon goes to a file of this session too: the tray and the notification daemon take a path.
    GBytes* png = g_bytes_new_static(kIconPng, kIconPngSize);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    gdk_pixbuf_loader_write_bytes(loader, png, nullptr);
    gdk_pixbuf_loader_close(loader, nullptr);
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(pixbuf);
    g_object_unref(loader);
    std::string iconDir = std::string(g_get_user_runtime_dir()) + "/saldex-agent";
    std::string iconPath = iconDir + "/saldex-agent.png";
    g_mkdir_with_parents(iconDir.c_str(), 0700);
    bool iconFile = g_file_set_contents(iconPath.c_str(), reinterpret_cast<const char*>(kIconPng),
                                        static_cast<gssize>(kIconPngSize), nullptr);
    if (iconFile) {
        GFile* file = g_file_new_for_path(iconPath.c_str());
        icon_ = g_file_icon_new(file);
        g_object_unref(file);
    } else {
        icon_ = g_bytes_icon_new(png);
    }
    g_bytes_unref(png);

    // Actions of the application: a notification's click and the tray reach the window through them.
    GSimpleAction* show = g_simple_action_new("show", nullptr);
    connectSignal(show, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                (*static_cast<GtkShell**>(data))->showMainWindow();
            }),
            this);
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(show));
    g_object_unref(show);
    // "saldex-agent --quit" ends the running agent through this one.
    GSimpleAction* quit = g_simple_action_new("quit", nullptr);
    connectSignal(quit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                (*static_cast<GtkShell**>(data))->beginQuit();
            }),
            this);
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(quit));
    g_object_unref(quit);
    // The agent runs on with no window of its own (its windows are other programs'); it ends by quitting.
    g_application_hold(G_APPLICATION(app_));

    GtkWidget* menu = gtk_menu_new();
    GtkWidget* open = gtk_menu_item_new_with_label("Otevřít Saldex Agent");
    GtkWidget* end = gtk_menu_item_new_with_label("Konec");
    connectSignal(open, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) { (*static_cast<GtkShell**>(data))->showMainWindow(); }),
            this);
    connectSignal(end, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) { (*static_cast<GtkShell**>(data))->beginQuit(); }),
            this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), end);
    gtk_widget_show_all(menu);
    AppIndicator* indicator = app_indicator_new("saldex-agent", "saldex-agent", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (iconFile) app_indicator_set_icon_theme_path(indicator, iconDir.c_str());
    app_indicator_set_title(indicator, "Saldex Agent");
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_secondary_activate_target(indicator, open);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    indicator_ = G_OBJECT(indicator);
    watchTrayMenu();

    // Stop requests from a terminal or the session end the agent as "Konec" does. The entry
    // point blocked them before the Service's threads started; this loop takes them.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    for (int sig : {SIGINT, SIGTERM}) {
        g_unix_signal_add(sig, +[](gpointer data) -> gboolean {
            static_cast<GtkShell*>(data)->beginQuit();
            return G_SOURCE_CONTINUE;
        }, this);
    }
}

void GtkShell::watchTrayMenu() {
    // The menu is served on the application's connection (the session bus's shared one); its
    // filter sees the host's calls on the bus's thread, before they are dispatched.
    bus_ = g_application_get_dbus_connection(G_APPLICATION(app_));
    if (!bus_) return;
    g_object_ref(bus_);
    menuFilter_ = g_dbus_connection_add_filter(
        bus_,
        +[](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) -> GDBusMessage* {
            if (!incoming || !opensTrayMenu(message)) return message;
            g_idle_add_full(
                G_PRIORITY_DEFAULT,
                [](gpointer weak) -> gboolean {
                    if (auto shell = static_cast<std::weak_ptr<GtkShell>*>(weak)->lock()) shell->prestartWindow();
                    return G_SOURCE_REMOVE;
                },
                new std::weak_ptr(*static_cast<std::weak_ptr<GtkShell>*>(data)),
                [](gpointer weak) { delete static_cast<std::weak_ptr<GtkShell>*>(weak); });
            return message;
        },
        new std::weak_ptr(weak_from_this()), [](gpointer data) { delete static_cast<std::weak_ptr<GtkShell>*>(data); });
}

void GtkShell::prestartWindow() {
    // A show may follow the menu: the window program starts now, hidden, and loads its page,
    // so that the click finds it ready. With no show it goes after the release time, as a
    // hidden window's does.
    if (quitting_ || window_) return;
    traceShowStep("agent", "prestart");
    startWindow();
    if (!window_) return;
    window_->send({{"window", "load"}});
    scheduleRelease();
}

void GtkShell::activate() {
    // The first activation is this launch's own; any later one is a second launch.
    bool first = !activated_;
    activated_ = true;
    if (first) {
        if (!options_.minimized) showMainWindow();
        if (started_) started_();
        return;
    }
    showMainWindow();
}

void GtkShell::showMainWindow() {
    if (quitting_) return;
    traceShowStep("agent", "show");
    cancelRelease();
    // Told to go already: the next window program starts once this one has handed over its view state.
    if (window_ && window_->releasing) {
        showAgain_ = true;
        return;
    }
    if (!window_) startWindow();
    if (!window_) return notify(kWindowFailedTitle, kWindowFailedBody);
    window_->shown = true;
    window_->send({{"window", "show"}});
}

void GtkShell::beginQuit() {
    if (quitting_) return;
    quitting_ = true;
    if (auto open = std::move(openDialog_)) {
        gtk_native_dialog_hide(GTK_NATIVE_DIALOG(open->dialog));
        open->answer(core::fail("Agent se ukončuje."));
    }
    // The windows end at once; the Service's last events have no page to go to.
    for (auto& child : children_) child->close();
    stopper_ = std::thread([this] {
        service_->shutdown();
        dispatch([this] { g_application_quit(G_APPLICATION(app_)); });
    });
}

std::shared_ptr<GtkShell::WindowProcess> GtkShell::spawnWindow(const char* mode, std::function<void(const json&)> onLine,
                                                               std::function<void()> onEnded) {
    std::string program = windowProgram_;
    if (program.empty()) {
        auto self = platform::executablePath();
        if (self) program = (self->parent_path() / "saldex-agent-window").string();
    }
    const char* argv[] = {program.c_str(), mode, nullptr};
    GError* error = nullptr;
    GSubprocess* process = g_subprocess_newv(argv, GSubprocessFlags(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE),
                                             &error);
    if (!process) {
        std::cerr << "saldex-agent: okno nelze otevřít: " << (error ? error->message : program.c_str()) << "\n";
        if (error) g_error_free(error);
        return nullptr;
    }
    auto child = std::make_shared<WindowProcess>();
    child->process = process;
    child->onLine = std::move(onLine);
    WindowProcess* raw = child.get();
    child->onEnded = [this, raw, onEnded = std::move(onEnded)] {
        std::erase_if(children_, [raw](const auto& c) { return c.get() == raw; });
        onEnded();
    };
    children_.push_back(child);
    traceShowStep("agent", "spawned");
    child->start();
    return child;
}

void GtkShell::startWindow() {
    unsigned page = ++page_;
    window_ = spawnWindow(nullptr, [this, page](const json& line) {
        if (window_ && window_->page == page) onWindowLine(line);
    }, [this, page] {
        if (window_ && window_->page == page) onWindowEnded();
    });
    if (!window_) return;
    window_->page = page;
    // The page before this one handed over what it showed; this one starts from it.
    if (!viewState_.empty()) window_->send({{"viewState", json::parse(viewState_)}});
}

void GtkShell::onWindowLine(const json& line) {
    if (line.contains("method")) {
        traceShowStep("agent", "page call");
        servePageCall(ops_, line.dump(), weak_from_this(), [this, page = page_](long long id, const core::Result<json>& answer) {
            // No page, or another one than the caller's: the answer has no one to go to.
            if (!window_ || window_->page != page || window_->releasing) return;
            if (answer) {
                window_->send({{"id", id}, {"result", *answer}});
            } else {
                window_->send({{"id", id}, {"error", answer.error().text()}});
            }
        });
    } else if (line.value("window", "") == "hidden") {
        if (window_->releasing || quitting_) return;
        scheduleRelease();
    } else if (line.contains("viewState")) {
        // Only a page that had something to show replaces what the one before it handed over.
        if (line["viewState"].is_object()) viewState_ = line["viewState"].dump();
    } else if (line.contains("evaluated") && line["evaluated"].is_number_unsigned()) {
        auto waiting = evaluating_.extract(line["evaluated"].get<unsigned>());
        if (waiting.empty()) return;
        const json& value = line.value("value", json());
        waiting.mapped()(value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt);
    }
}

void GtkShell::scheduleRelease() {
    cancelRelease();
    auto ms = static_cast<guint>(std::min<long long>(options_.releaseAfter.count(), G_MAXUINT));
    releaseTimer_ = g_timeout_add(ms, +[](gpointer data) -> gboolean {
        auto* self = static_cast<GtkShell*>(data);
        self->releaseTimer_ = 0;
        self->releaseWindow();
        return G_SOURCE_REMOVE;
    }, this);
}

void GtkShell::releaseWindow() {
    if (!window_ || window_->releasing) return;
    window_->releasing = true;
    window_->send({{"window", "release"}});
    // A window program that does not end by itself is ended.
    std::weak_ptr<WindowProcess> going = window_;
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, kWindowEndSeconds,
        +[](gpointer data) -> gboolean {
            if (auto w = static_cast<std::weak_ptr<WindowProcess>*>(data)->lock(); w && !w->exited) {
                g_subprocess_force_exit(w->process);
            }
            return G_SOURCE_REMOVE;
        },
        new std::weak_ptr(going), [](gpointer data) { delete static_cast<std::weak_ptr<WindowProcess>*>(data); });
}

void GtkShell::onWindowEnded() {
    // Only a window let go or the agent's quitting ends its program; any other end is a failure,
    // which the user hears of once a show was asked of it.
    if (!window_->releasing && !quitting_) {
        std::cerr << "saldex-agent: okno skončilo, aniž bylo propuštěno\n";
        if (window_->shown) notify(kWindowFailedTitle, kWindowFailedBody);
    }
    window_.reset();
    cancelRelease();
    // Scripts the page will never run: their callers hear that there was none.
    auto waiting = std::move(evaluating_);
    evaluating_.clear();
    for (auto& [id, done] : waiting) done(std::nullopt);
    if (showAgain_ && !quitting_) {
        showAgain_ = false;
        showMainWindow();
    }
}

void GtkShell::cancelRelease() {
    if (releaseTimer_) g_source_remove(releaseTimer_);
    releaseTimer_ = 0;
}

pid_t GtkShell::windowProcess() const { return window_ ? window_->pid : 0; }

void GtkShell::evaluateInPage(const std::string& script, std::function<void(std::optional<std::string>)> done) {
    if (!window_ || window_->releasing) return done(std::nullopt);
    unsigned id = ++evaluations_;
    evaluating_.emplace(id, std::move(done));
    window_->send({{"evaluate", id}, {"script", script}});
}

void GtkShell::deliverEvent(const std::string& name, const json& payload) {
    // Events are not kept for a page to come; a new page asks the Service for all it shows.
    if (window_ && !window_->releasing) window_->send({{"event", name}, {"payload", payload}});
}

void GtkShell::showNotification(const std::string& id, const std::string& title, const std::string& body) {
    GNotification* n = g_notification_new(title.c_str());
    g_notification_set_body(n, body.c_str());
    if (icon_) g_notification_set_icon(n, icon_);
    // A click, whatever its action, shows the main window.
    g_notification_set_default_action(n, "app.show");
    g_application_send_notification(G_APPLICATION(app_), id.c_str(), n);
    g_object_unref(n);
}

void GtkShell::showFileDialog(const std::string& title, std::function<void(core::Result<std::string>)> answer) {
    if (quitting_) return answer(core::fail("Agent se ukončuje."));
    if (openDialog_) return answer(core::fail("Dialog výběru souboru je už otevřený."));
    auto request = std::make_shared<FileRequest>();
    request->answer = std::move(answer);
    // The main window lives in another process: the dialog is a window of its own.
    request->dialog = gtk_file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Otevřít", "_Zrušit");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(request->dialog);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    for (auto [name, pattern] : {std::pair{"Pohoda.exe", "Pohoda.exe"}, std::pair{"Spustitelné soubory (*.exe)", "*.exe"}}) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, name);
        gtk_file_filter_add_pattern(filter, pattern);
        gtk_file_chooser_add_filter(chooser, filter);
    }
    connectSignal(request->dialog, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                auto& self = **static_cast<GtkShell**>(data);
                auto open = std::move(self.openDialog_);
                if (!open) return;
                std::string path;
                if (response == GTK_RESPONSE_ACCEPT) {
                    if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                        path = file;
                        g_free(file);
                    }
                }
                open->answer(std::move(path));
                g_object_unref(dialog);
            }),
            this);
    openDialog_ = std::move(request);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(openDialog_->dialog));
}

void GtkShell::showAuthWindow(std::shared_ptr<AuthWindow> window, const std::string& url) {
    if (quitting_) return window->closedNow();
    // A window program of its own, which ends with its window.
    auto child = spawnWindow("--sign-in", nullptr, [window] { window->closedNow(); });
    if (!child) return window->closedNow();
    window->native = child.get();
    child->send({{"url", url}});
}

void GtkShell::closeAuthWindow(std::shared_ptr<AuthWindow> window) {
    // native is set only while its window program runs.
    static_cast<WindowProcess*>(window->native)->close();
}

void GtkShell::quit() {
    dispatch([this] { beginQuit(); });
}

}  // namespace saldex::shell

// Under LeakSanitizer (the sanitizer build of the tests): GTK, GLib and the tray's
// libraries keep their per-process objects (types, caches, the session bus) until the end.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
           "leak:libayatana\nleak:libdbusmenu\n"
           "leak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\nleak:libharfbuzz.so\nleak:libatk\n"
           "leak:libgdk_pixbuf-2.0.so\n";
}

namespace saldex::shell {

std::optional<int> handOverToRunningAgent(bool quit) {
    // A second launch is handed over by GApplication itself, in run().
    if (!quit) return std::nullopt;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return 0;  // no session bus: no agent of this session either
    auto call = [bus](const char* dest, const char* path, const char* iface, const char* method, GVariant* args) {
        return g_dbus_connection_call_sync(bus, dest, path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                           nullptr, nullptr);
    };
    auto ownerOf = [&](const char* name) {
        std::string owner;
        if (GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                               g_variant_new("(s)", name))) {
            const char* unique = nullptr;
            g_variant_get(r, "(&s)", &unique);
            owner = unique;
            g_variant_unref(r);
        }
        return owner;
    };
    int status = 0;
    // The agent's own connection: its going means the process has ended.
    if (std::string agent = ownerOf(kAppId); !agent.empty()) {
        GVariant* r = call(agent.c_str(), "/cz/saldex/Agent", "org.gtk.Actions", "Activate",
                           g_variant_new("(sava{sv})", "quit", nullptr, nullptr));
        if (r) g_variant_unref(r);
        bool ended = false;
        for (int i = 0; i < 600 && !ended; ++i) {
            ended = ownerOf(agent.c_str()).empty();
            if (!ended) g_usleep(100'000);
        }
        if (!ended) {
            std::cerr << "saldex-agent: běžící Saldex Agent se do 60 s neukončil.\n";
            status = 1;
        }
    }
    g_object_unref(bus);
    return status;
}

core::Result<int> runDesktop(std::shared_ptr<app::Service> service, Options options) {
    auto shell = std::make_shared<GtkShell>(service, options);
    service->setShell(shell);
    auto status = shell->run([service] { bridge::startUp(*service, bridge::Autostart::Ensure); });
    // The shell holds the Service and the Service its shell: part them, so that the Service
    // ends (and joins its threads) with the caller's last reference.
    service->setShell(std::make_shared<app::SilentShell>());
    return status;
}

}  // namespace saldex::shell
