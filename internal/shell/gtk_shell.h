#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/service.h"
#include "app/shell.h"
#include "bridge/operations.h"
#include "shell/desktop.h"

namespace saldex::shell {

// The desktop shell on GTK 3 + WebKitGTK: the main window with the embedded front-end and its
// bridge, the tray icon, notifications, the file dialog and the sign-in window. Everything
// GTK runs on the thread that calls run(); the Service's threads reach it through the Shell
// calls, which hand their work to that loop.
class GtkShell final : public app::Shell, public std::enable_shared_from_this<GtkShell> {
public:
    GtkShell(std::shared_ptr<app::Service> service, Options options, std::string appId = kAppId);
    ~GtkShell() override;

    // Registers the application and, in the first instance, builds the windows and the tray,
    // calls started on the loop and runs the loop until the user quits. Returns the exit status.
    core::Result<int> run(std::function<void()> started);

    // Runs task on the loop later, never at once, while this shell exists.
    void dispatch(std::function<void()> task) override;
    void quit() override;

    // The main window's web view, null while the window has none (hidden since the start or
    // for longer than the release time); only on the loop's thread (tests act as the page through it).
    WebKitWebView* mainView() const { return view_; }

protected:
    void deliverEvent(const std::string& name, const nlohmann::json& payload) override;
    void showNotification(const std::string& id, const std::string& title, const std::string& body) override;
    bool hasAuthWindow() const override { return true; }
    void showAuthWindow(std::shared_ptr<AuthWindow> window, const std::string& url) override;
    void closeAuthWindow(std::shared_ptr<AuthWindow> window) override;
    bool hasFileDialog() const override { return true; }
    void showFileDialog(const std::string& title, std::function<void(core::Result<std::string>)> answer) override;
    bool onShellThread() const override { return std::this_thread::get_id() == loopThread_; }

private:
    struct FileRequest;

    void startup();
    void activate();
    void showMainWindow();
    void beginQuit();
    // The main window's web view: made when the window is shown and has none; let go when
    // the window has been hidden for the release time, once the page has handed over its view state.
    void createView();
    void onMainWindowHidden();
    void releaseView();
    void dropView();
    void cancelRelease();
    void onMessage(WebKitJavascriptResult* message);
    void runScript(const std::string& script, unsigned page);

    std::shared_ptr<app::Service> service_;
    bridge::Operations ops_;
    Options options_;
    std::string appId_;
    std::thread::id loopThread_;
    GtkApplication* app_ = nullptr;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GObject* indicator_ = nullptr;
    GIcon* icon_ = nullptr;
    bool activated_ = false;
    // The main view's own web context: with it go the engine's network process and caches.
    WebKitWebContext* context_ = nullptr;
    // Counts the main window's pages: an answer meant for a page let go never reaches its successor.
    unsigned page_ = 0;
    guint releaseTimer_ = 0;
    // What the last page let go showed (its tab, scroll position, open dialog), as it handed it over.
    std::string viewState_;
    bool quitting_ = false;
    std::function<void()> started_;
    std::shared_ptr<FileRequest> openDialog_;
    // Shuts the Service down off the loop, so that the page still receives the tunnels'
    // last events and a waiting dialog can be answered meanwhile.
    std::thread stopper_;
};

}  // namespace saldex::shell
