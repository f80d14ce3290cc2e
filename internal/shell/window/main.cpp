// saldex-agent-window: the agent's windows that show web pages, in a process of their own, so
// that the tray-resident agent never loads the web engine. The agent starts it and talks to it
// in JSON lines over its stdin and stdout; the end of stdin ends it.
//
//   saldex-agent-window            the main window with the front-end. In: {"viewState":{…}}
//                                  (before the first show), {"window":"load"} (the page loads
//                                  hidden, ahead of a show), {"window":"show"}, {"window":"release"},
//                                  the agent's answers and events as its JSON-lines front writes
//                                  them, {"evaluate":n,"script":"…"}. Out: the page's calls as it
//                                  posts them, {"window":"hidden"}, {"viewState":…} (then it ends),
//                                  {"evaluated":n,"value":…}.
//   saldex-agent-window --sign-in  the sign-in window. In: {"url":"…"}; it ends when closed.
#include <gtk/gtk.h>
#include <gio/gunixinputstream.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "shell/gobject_signal.h"
#include "shell/icon.h"
#include "shell/page_script.h"
#include "shell/show_trace.h"
#include "webui/webui.h"

namespace {

using namespace saldex;
using nlohmann::json;

// The front-end's own pages; only they reach the bridge.
constexpr const char* kScheme = "saldex";
constexpr const char* kStartPage = "saldex://app/";
constexpr GdkRGBA kPageBackground{236 / 255.0, 232 / 255.0, 255 / 255.0, 1.0};
constexpr GdkRGBA kWhite{1.0, 1.0, 1.0, 1.0};

void trace(const char* step) { shell::traceShowStep("window", step); }

bool ownPage(const char* uri) { return uri && std::string_view(uri).starts_with(std::string(kScheme) + "://"); }

void serveAsset(WebKitURISchemeRequest* request, gpointer) {
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    while (path.starts_with('/')) path.remove_prefix(1);
    if (path.empty()) path = "index.html";
    if (path == "index.html") trace("page requested");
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

GtkWidget* newWindow(const char* title, int width, int height, int minWidth, int minHeight) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), title);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    GdkGeometry hints{};
    hints.min_width = minWidth;
    hints.min_height = minHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    return window;
}

// One line to the agent; stdout is its pipe, written whole before the next.
void tell(const json& line) {
    std::cout << shell::jsonLine(line);
    std::cout.flush();
}

// Reads stdin's lines on the loop; each goes to onLine, and its end quits the loop.
class Input {
public:
    explicit Input(std::function<void(const json&)> onLine) : onLine_(std::move(onLine)) {
        GInputStream* in = g_unix_input_stream_new(0, FALSE);
        lines_ = g_data_input_stream_new(in);
        g_object_unref(in);
        next();
    }
    ~Input() { g_object_unref(lines_); }

private:
    void next() {
        g_data_input_stream_read_line_async(
            lines_, G_PRIORITY_DEFAULT, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                auto* self = static_cast<Input*>(data);
                gsize size = 0;
                char* text = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result, &size, nullptr);
                if (!text) return gtk_main_quit();
                json line = json::parse(std::string_view(text, size), nullptr, false);
                g_free(text);
                self->onLine_(line);
                self->next();
            },
            this);
    }

    std::function<void(const json&)> onLine_;
    GDataInputStream* lines_ = nullptr;
};

// The value of a finished script as text; "" when it has none.
std::string scriptValue(GObject* source, GAsyncResult* result) {
    std::string text;
    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
        if (!jsc_value_is_undefined(value)) {
            char* s = jsc_value_to_string(value);
            text = s;
            g_free(s);
        }
        g_object_unref(value);
    }
    return text;
}

// The main window: its web view is made at the first show (or ahead of it) and lives as long as this process.
class MainWindow {
public:
    MainWindow() {
        window_ = newWindow("Saldex Agent", 960, 680, 720, 520);
        setBackground(window_, "window { background-color: #ECE8FF; }");
        // A close request only hides; the agent decides when this process goes.
        g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                             gtk_widget_hide(w);
                             return TRUE;
                         }),
                         nullptr);
        g_signal_connect(window_, "hide", G_CALLBACK(+[](GtkWidget*, gpointer) { tell({{"window", "hidden"}}); }), this);
    }
    ~MainWindow() {
        // The agent hears of no hiding as this process ends.
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(window_);
        if (context_) g_object_unref(context_);
    }

    void onLine(const json& line) {
        if (!line.is_object()) return;
        if (auto script = shell::scriptForLine(line)) return run(*script);
        if (line.contains("viewState") && line["viewState"].is_object()) {
            viewState_ = line["viewState"].dump();
        } else if (line.value("window", "") == "load") {
            if (!view_) createView();
        } else if (line.value("window", "") == "show") {
            show();
        } else if (line.value("window", "") == "release") {
            release();
        } else if (line.contains("evaluate") && line.contains("script") && line["script"].is_string()) {
            evaluate(line["evaluate"], line["script"].get<std::string>());
        }
    }

private:
    void show() {
        trace("show asked");
        if (!view_) createView();
        gtk_window_deiconify(GTK_WINDOW(window_));
        gtk_widget_show(window_);
        gtk_window_present(GTK_WINDOW(window_));
        trace("presented");
    }

    void createView() {
        // Ephemeral: the page keeps nothing of its own; the agent and the view state hold it all.
        context_ = webkit_web_context_new_ephemeral();
        g_signal_connect(context_, "initialize-web-extensions",
                         G_CALLBACK(+[](WebKitWebContext*, gpointer) { trace("web process starting"); }), nullptr);
        webkit_web_context_register_uri_scheme(context_, kScheme, serveAsset, nullptr, nullptr);
        webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context_), kScheme);
        trace("context made");
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        shell::connectSignal(content, "script-message-received::saldex",
                G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer data) {
                    (*static_cast<MainWindow**>(data))->onMessage(message);
                }),
                this);
        webkit_user_content_manager_register_script_message_handler(content, "saldex");
        // The page before this one handed over what it showed; this one starts from it.
        if (!viewState_.empty()) {
            std::string script = shell::restoreViewStateScript(viewState_);
            WebKitUserScript* restore = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(content, restore);
            webkit_user_script_unref(restore);
        }
        view_ = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, nullptr));
        g_object_unref(content);
        trace("view made");
        webkit_web_view_set_background_color(view_, &kPageBackground);
        g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                             if (event == WEBKIT_LOAD_STARTED) trace("load started");
                             if (event == WEBKIT_LOAD_COMMITTED) trace("load committed");
                             if (event == WEBKIT_LOAD_FINISHED) trace("load finished");
                         }),
                         nullptr);
        // The main view shows our pages only; a link elsewhere never replaces the app.
        g_signal_connect(view_, "decide-policy",
                         G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer) -> gboolean {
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

    // The page hands over its view state, then this process ends. A page that does not
    // answer in time goes without (the agent keeps what it was handed before).
    void release() {
        if (releasing_) return;
        releasing_ = true;
        if (!view_) return finish("");
        webkit_web_view_evaluate_javascript(
            view_, shell::kSaveViewScript, -1, nullptr, nullptr, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                static_cast<MainWindow*>(data)->finish(scriptValue(source, result));
            },
            this);
        g_timeout_add(3000, +[](gpointer data) -> gboolean {
            static_cast<MainWindow*>(data)->finish("");
            return G_SOURCE_REMOVE;
        }, this);
    }
    void finish(const std::string& state) {
        if (finished_) return;
        finished_ = true;
        auto handed = shell::handedOverViewState(state);
        tell({{"viewState", handed ? json::parse(*handed) : json()}});
        gtk_main_quit();
    }

    void onMessage(WebKitJavascriptResult* message) {
        // Only the front-end's own pages may call; the view shows no other, this holds if it ever did.
        if (!ownPage(webkit_web_view_get_uri(view_))) return;
        JSCValue* value = webkit_javascript_result_get_js_value(message);
        if (!jsc_value_is_string(value)) return;
        char* text = jsc_value_to_string(value);
        json call = json::parse(text, nullptr, false);
        g_free(text);
        // Passed on as one line; what is no call the agent ignores.
        if (!call.is_object() || !call.contains("method")) return;
        if (!called_) trace("first call");
        called_ = true;
        tell(call);
    }

    void run(const std::string& script) {
        if (!view_) return;
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }

    void evaluate(const json& id, const std::string& script) {
        if (!view_) return tell({{"evaluated", id}, {"value", nullptr}});
        auto* pending = new json(id);
        webkit_web_view_evaluate_javascript(
            view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<json> id(static_cast<json*>(data));
                tell({{"evaluated", *id}, {"value", scriptValue(source, result)}});
            },
            pending);
    }

    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    std::string viewState_;
    bool releasing_ = false;
    bool finished_ = false;
    bool called_ = false;
};

// The sign-in window: the service's pages, no bridge. Not ephemeral: the service's sign-in
// keeps its cookies as a browser would, while the window lasts.
class SignInWindow {
public:
    void onLine(const json& line) {
        if (window_ || !line.is_object() || !line.contains("url") || !line["url"].is_string()) return;
        window_ = newWindow("Přihlášení – Saldex", 480, 760, 380, 560);
        setBackground(window_, "window { background-color: #FFFFFF; }");
        WebKitWebContext* context = webkit_web_context_new();
        GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
        g_object_unref(context);
        webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &kWhite);
        gtk_container_add(GTK_CONTAINER(window_), view);
        g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                             *static_cast<GtkWidget**>(data) = nullptr;
                             gtk_main_quit();
                         }),
                         &window_);
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), line["url"].get<std::string>().c_str());
        gtk_widget_show_all(window_);
        gtk_window_present(GTK_WINDOW(window_));
    }
    ~SignInWindow() {
        if (!window_) return;
        // Closed by the agent: the loop has ended already.
        g_signal_handlers_disconnect_by_data(window_, &window_);
        gtk_widget_destroy(window_);
    }

private:
    GtkWidget* window_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    trace("main");
    // One name with the agent: the window manager groups the windows under its .desktop file.
    g_set_prgname("saldex-agent");
    // GDK's GL support would load Mesa's driver with LLVM as the display opens; the web views
    // draw without it. A GDK_GL set by the user stays, as do the two below.
    g_setenv("GDK_GL", "disable", FALSE);
    // WebKit would load the driver into this process all the same: for its DMA-BUF renderer,
    // whose frames this window does without (GTK has no GL, so WebKit draws without hardware
    // acceleration), and to find the GPU's render node for its web process, which then has no
    // use for one. Named here, no EGL display is opened for it. The web process itself still
    // loads the driver: WebKitGTK 2.50 ends one that gets no EGL display.
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    g_setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null", FALSE);
    if (!gtk_init_check(nullptr, nullptr)) {
        std::cerr << "saldex-agent-window: okno nelze otevřít: není k dispozici grafické prostředí (proměnná DISPLAY).\n";
        return 1;
    }
    trace("gtk ready");
    GBytes* png = g_bytes_new_static(shell::kIconPng, shell::kIconPngSize);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    gdk_pixbuf_loader_write_bytes(loader, png, nullptr);
    gdk_pixbuf_loader_close(loader, nullptr);
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(pixbuf);
    g_object_unref(loader);
    g_bytes_unref(png);

    // The web engine goes before the program ends (WebKit aborts when exit handlers tear its
    // objects down): the windows are destroyed as their owners leave this block.
    if (argc > 1 && std::string_view(argv[1]) == "--sign-in") {
        SignInWindow window;
        Input input([&](const json& line) { window.onLine(line); });
        gtk_main();
    } else {
        MainWindow window;
        Input input([&](const json& line) { window.onLine(line); });
        gtk_main();
    }
    return 0;
}
