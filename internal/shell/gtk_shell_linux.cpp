#include "shell/gtk_shell.h"

#include <fmt/format.h>
#include <glib-unix.h>
#include <libayatana-appindicator/app-indicator.h>
#include <malloc.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <optional>
#include <string_view>

#include "bridge/lifecycle.h"
#include "shell/page_bridge.h"
#include "shell/icon.h"
#include "webui/webui.h"

namespace saldex::shell {

using nlohmann::json;

namespace {

// The front-end's own pages; only they reach the bridge.
constexpr const char* kScheme = "saldex";
constexpr const char* kStartPage = "saldex://app/";
constexpr GdkRGBA kPageBackground{236 / 255.0, 232 / 255.0, 255 / 255.0, 1.0};
constexpr GdkRGBA kWhite{1.0, 1.0, 1.0, 1.0};

bool ownPage(const char* uri) { return uri && std::string_view(uri).starts_with(std::string(kScheme) + "://"); }

void serveAsset(WebKitURISchemeRequest* request, gpointer) {
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    while (path.starts_with('/')) path.remove_prefix(1);
    if (path.empty()) path = "index.html";
    auto asset = webui::find(path);
    if (!asset) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Soubor %.*s aplikace neobsahuje.",
                                    static_cast<int>(path.size()), path.data());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The bytes are the program's own and live as long as it does.
    GInputStream* stream = g_memory_input_stream_new_from_data(asset->bytes.data(), asset->bytes.size(), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, asset->bytes.size());
    webkit_uri_scheme_response_set_content_type(response, std::string(asset->mimeType).c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void setBackground(GtkWidget* widget, const char* css) {
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

GtkWidget* newWindow(GtkApplication* app, const char* title, int width, int height, int minWidth, int minHeight) {
    GtkWidget* window = app ? gtk_application_window_new(app) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), title);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    GdkGeometry hints{};
    hints.min_width = minWidth;
    hints.min_height = minHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    return window;
}

// Connects a C++ callable to a signal; the callable lives as long as the connection.
template <class F>
gulong connect(gpointer instance, const char* signal, GCallback trampoline, F fn) {
    return g_signal_connect_data(instance, signal, trampoline, new F(std::move(fn)),
                                 [](gpointer data, GClosure*) { delete static_cast<F*>(data); }, GConnectFlags{});
}

}  // namespace

struct GtkShell::FileRequest {
    std::function<void(core::Result<std::string>)> answer;
    GtkFileChooserNative* dialog = nullptr;
};

GtkShell::GtkShell(std::shared_ptr<app::Service> service, Options options, std::string appId)
    : service_(std::move(service)), ops_(service_), options_(options), appId_(std::move(appId)) {}

GtkShell::~GtkShell() {
    if (stopper_.joinable()) stopper_.join();
    if (releaseTimer_) g_source_remove(releaseTimer_);
    if (context_) g_object_unref(context_);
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
    // GDK's GL support, which the windows never use, would load Mesa's driver with LLVM (some
    // 45 MiB resident) into the tray-resident agent on X11 as the display opens; the web views
    // draw without it. A GDK_GL set by the user stays.
    g_setenv("GDK_GL", "disable", FALSE);
    if (!gtk_init_check(nullptr, nullptr)) {
        return core::fail("Okno agenta nelze otevřít: není k dispozici grafické prostředí (proměnná DISPLAY).");
    }
    loopThread_ = std::this_thread::get_id();
    started_ = std::move(started);
    app_ = gtk_application_new(appId_.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_application_set_option_context_summary(G_APPLICATION(app_), "Saldex Agent");
    auto self = this;
    connect(app_, "startup", G_CALLBACK(+[](GApplication*, gpointer data) { (*static_cast<GtkShell**>(data))->startup(); }),
            self);
    connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer data) { (*static_cast<GtkShell**>(data))->activate(); }),
            self);
    // Our own options are read already; GApplication sees only the program name, so that a
    // second launch forwards nothing but the wish to be shown.
    char name[] = "saldex-agent";
    char* argv[] = {name, nullptr};
    int status = g_application_run(G_APPLICATION(app_), 1, argv);
    if (stopper_.joinable()) stopper_.join();
    // The web engine goes before the program ends: WebKit aborts when its objects are torn
    // down by exit handlers.
    cancelRelease();
    view_ = nullptr;
    if (window_) gtk_widget_destroy(window_);
    window_ = nullptr;
    if (context_) g_object_unref(context_);
    context_ = nullptr;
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
    connect(show, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                (*static_cast<GtkShell**>(data))->showMainWindow();
            }),
            this);
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(show));
    g_object_unref(show);
    // "saldex-agent --quit" ends the running agent through this one.
    GSimpleAction* quit = g_simple_action_new("quit", nullptr);
    connect(quit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                (*static_cast<GtkShell**>(data))->beginQuit();
            }),
            this);
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(quit));
    g_object_unref(quit);

    window_ = newWindow(app_, "Saldex Agent", 960, 680, 720, 520);
    setBackground(window_, "window { background-color: #ECE8FF; }");
    // A close request only hides: tunnels, tray and process stay.
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                         gtk_widget_hide(w);
                         return TRUE;
                     }),
                     nullptr);
    connect(window_, "hide", G_CALLBACK(+[](GtkWidget*, gpointer data) { (*static_cast<GtkShell**>(data))->onMainWindowHidden(); }),
            this);
    // No web view yet: a minimized start leaves the web engine unstarted until the window is first shown.

    GtkWidget* menu = gtk_menu_new();
    GtkWidget* open = gtk_menu_item_new_with_label("Otevřít Saldex Agent");
    GtkWidget* end = gtk_menu_item_new_with_label("Konec");
    connect(open, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) { (*static_cast<GtkShell**>(data))->showMainWindow(); }),
            this);
    connect(end, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) { (*static_cast<GtkShell**>(data))->beginQuit(); }),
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
    if (!window_ || quitting_) return;
    cancelRelease();
    if (!view_) createView();
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
}

void GtkShell::beginQuit() {
    if (quitting_) return;
    quitting_ = true;
    if (auto open = std::move(openDialog_)) {
        gtk_native_dialog_hide(GTK_NATIVE_DIALOG(open->dialog));
        open->answer(core::fail("Agent se ukončuje."));
    }
    gtk_widget_hide(window_);
    stopper_ = std::thread([this] {
        service_->shutdown();
        dispatch([this] { g_application_quit(G_APPLICATION(app_)); });
    });
}

void GtkShell::createView() {
    // A context of its own, not the default one that the sign-in windows share: the
    // network process ends only when no context needs it. Ephemeral, as the page keeps
    // nothing of its own; the Service and the view state handed over hold it all.
    context_ = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context_, kScheme, serveAsset, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context_), kScheme);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    connect(content, "script-message-received::saldex",
            G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer data) {
                (*static_cast<GtkShell**>(data))->onMessage(message);
            }),
            this);
    webkit_user_content_manager_register_script_message_handler(content, "saldex");
    // The page before this one handed over what it showed; this one starts from it.
    if (!viewState_.empty()) {
        std::string script = restoreViewStateScript(viewState_);
        WebKitUserScript* restore = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, restore);
        webkit_user_script_unref(restore);
    }
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, nullptr));
    g_object_unref(content);
    ++page_;
    webkit_web_view_set_background_color(view_, &kPageBackground);
    // The main view shows our pages only; a link elsewhere never replaces the app.
    g_signal_connect(view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) -> gboolean {
                         if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
                         auto* action = webkit_navigation_policy_decision_get_navigation_action(
                             WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                         if (ownPage(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)))) return FALSE;
                         webkit_policy_decision_ignore(decision);
                         return TRUE;
                     }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, kStartPage);
}

void GtkShell::cancelRelease() {
    if (releaseTimer_) g_source_remove(releaseTimer_);
    releaseTimer_ = 0;
}

void GtkShell::onMainWindowHidden() {
    if (!view_ || quitting_) return;
    cancelRelease();
    auto ms = static_cast<guint>(std::min<long long>(options_.releaseAfter.count(), G_MAXUINT));
    releaseTimer_ = g_timeout_add(ms, +[](gpointer data) -> gboolean {
        auto* self = static_cast<GtkShell*>(data);
        self->releaseTimer_ = 0;
        self->releaseView();
        return G_SOURCE_REMOVE;
    }, this);
}

void GtkShell::releaseView() {
    if (!view_ || gtk_widget_get_visible(window_)) return;
    // The page hands over its view state first; a page that does not answer in time is let
    // go without it (the state handed over before stays).
    struct Ask {
        std::weak_ptr<GtkShell> shell;
        unsigned page;
        bool done = false;
    };
    auto ask = std::make_shared<Ask>(Ask{weak_from_this(), page_});
    // state: what the page handed over; empty when it did not answer.
    auto finish = [](const std::shared_ptr<Ask>& ask, const std::string& state) {
        if (ask->done) return;
        ask->done = true;
        auto self = ask->shell.lock();
        if (!self) return;
        // Only a page that had something to show replaces what the one before it handed over.
        if (auto handed = handedOverViewState(state)) self->viewState_ = std::move(*handed);
        // Shown again meanwhile, or already another page: this one stays.
        if (self->view_ && self->page_ == ask->page && !gtk_widget_get_visible(self->window_)) self->dropView();
    };
    using Finish = decltype(finish);
    struct Pending {
        std::shared_ptr<Ask> ask;
        Finish finish;
    };
    webkit_web_view_evaluate_javascript(
        view_, kSaveViewScript, -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            std::string state;
            if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
                if (jsc_value_is_string(value)) {
                    char* text = jsc_value_to_string(value);
                    state = text;
                    g_free(text);
                }
                g_object_unref(value);
            }
            pending->finish(pending->ask, state);
        },
        new Pending{ask, finish});
    struct Late {
        std::shared_ptr<Ask> ask;
        Finish finish;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 3000,
        +[](gpointer data) -> gboolean {
            auto* late = static_cast<Late*>(data);
            late->finish(late->ask, std::string());
            return G_SOURCE_REMOVE;
        },
        new Late{ask, finish}, [](gpointer data) { delete static_cast<Late*>(data); });
}

void GtkShell::dropView() {
    // The window held the view's only reference: it goes, and with its page the web process.
    GtkWidget* view = GTK_WIDGET(view_);
    view_ = nullptr;
    ++page_;
    gtk_widget_destroy(view);
    g_object_unref(context_);
    context_ = nullptr;
    // What the engine freed in this process goes back to the system, not to malloc's free lists.
    g_timeout_add_seconds(1, +[](gpointer) -> gboolean {
        malloc_trim(0);
        return G_SOURCE_REMOVE;
    }, nullptr);
}

void GtkShell::onMessage(WebKitJavascriptResult* message) {
    // Only the front-end's own pages may call; the view shows no other, this holds if it ever did.
    if (!view_ || !ownPage(webkit_web_view_get_uri(view_))) return;
    JSCValue* value = webkit_javascript_result_get_js_value(message);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    std::string call(text);
    g_free(text);
    servePageCall(ops_, call, weak_from_this(), [this, page = page_](const std::string& script) { runScript(script, page); });
}

void GtkShell::runScript(const std::string& script, unsigned page) {
    // No page, or another one than the caller's: the answer has no one to go to. Events are
    // not kept for a page to come either; a new page asks the Service for all it shows.
    if (!view_ || page != page_) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void GtkShell::deliverEvent(const std::string& name, const json& payload) { runScript(eventScript(name, payload), page_); }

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
    GtkWindow* parent = gtk_widget_get_visible(window_) ? GTK_WINDOW(window_) : nullptr;
    request->dialog = gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, "_Otevřít", "_Zrušit");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(request->dialog);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    for (auto [name, pattern] : {std::pair{"Pohoda.exe", "Pohoda.exe"}, std::pair{"Spustitelné soubory (*.exe)", "*.exe"}}) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, name);
        gtk_file_filter_add_pattern(filter, pattern);
        gtk_file_chooser_add_filter(chooser, filter);
    }
    connect(request->dialog, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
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
    GtkWidget* widget = newWindow(nullptr, "Přihlášení – Saldex", 480, 760, 380, 560);
    window->native = widget;
    setBackground(widget, "window { background-color: #FFFFFF; }");
    // The service's pages: no bridge here (the view has its own content manager without a handler).
    // A context of each window's own, never WebKit's default one: its engine ends with the
    // window, and nothing of WebKit is left for the program's exit to tear down. Not
    // ephemeral: the service's sign-in keeps its cookies as a browser would.
    WebKitWebContext* context = webkit_web_context_new();
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    g_object_unref(context);
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &kWhite);
    gtk_container_add(GTK_CONTAINER(widget), view);
    connect(widget, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                (*static_cast<std::shared_ptr<AuthWindow>*>(data))->closedNow();
            }),
            window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
    gtk_widget_show_all(widget);
    gtk_window_present(GTK_WINDOW(widget));
}

void GtkShell::closeAuthWindow(std::shared_ptr<AuthWindow> window) {
    gtk_widget_destroy(static_cast<GtkWidget*>(window->native));
}

void GtkShell::quit() {
    dispatch([this] { beginQuit(); });
}

}  // namespace saldex::shell

// Under LeakSanitizer (the sanitizer build of the tests): GTK, GLib, WebKit and the tray's
// libraries keep their per-process objects (types, caches, the session bus) until the end.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
           "leak:libwebkit2gtk-4.1.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libayatana\nleak:libdbusmenu\n"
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
