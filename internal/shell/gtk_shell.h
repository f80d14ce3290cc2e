#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/service.h"
#include "app/shell.h"
#include "bridge/operations.h"
#include "shell/desktop.h"

namespace saldex::shell {

// The desktop shell on GTK 3: the tray icon, notifications and the file dialog in this process;
// the windows that show web pages (the main window with the embedded front-end, the sign-in
// window) in a window program of their own (saldex-agent-window), started while they are
// needed, so that the tray-resident agent never loads the web engine. The page's calls and
// the answers and events for it pass as JSON lines over the window program's stdin and stdout.
// Everything GTK runs on the thread that calls run(); the Service's threads reach it through
// the Shell calls, which hand their work to that loop.
class GtkShell final : public app::Shell, public std::enable_shared_from_this<GtkShell> {
public:
    // windowProgram: the window program; empty for saldex-agent-window beside this program.
    GtkShell(std::shared_ptr<app::Service> service, Options options, std::string appId = kAppId,
             std::string windowProgram = {});
    ~GtkShell() override;

    // Registers the application and, in the first instance, builds the windows and the tray,
    // calls started on the loop and runs the loop until the user quits. Returns the exit status.
    core::Result<int> run(std::function<void()> started);

    // Runs task on the loop later, never at once, while this shell exists.
    void dispatch(std::function<void()> task) override;
    void quit() override;

    // The main window's process, 0 while there is none (hidden since the start or for longer
    // than the release time, and its end seen through); only on the loop's thread.
    pid_t windowProcess() const;
    // Runs script in the main window's page and hands its value as text to done on the loop;
    // nothing when the window has no page. Tests act as the page through it.
    void evaluateInPage(const std::string& script, std::function<void(std::optional<std::string>)> done);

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
    struct WindowProcess;

    void startup();
    void activate();
    void showMainWindow();
    void beginQuit();
    // The main window's process: started when the window is shown and has none; told to go
    // when the window has been hidden for the release time, once its page has handed over its view state.
    void startWindow();
    // Starts the main window's program ahead of a show, when the tray menu opens.
    void prestartWindow();
    void watchTrayMenu();
    void onWindowLine(const nlohmann::json& line);
    void onWindowEnded();
    void releaseWindow();
    void scheduleRelease();
    void cancelRelease();
    std::shared_ptr<WindowProcess> spawnWindow(const char* mode, std::function<void(const nlohmann::json&)> onLine,
                                               std::function<void()> onEnded);

    std::shared_ptr<app::Service> service_;
    bridge::Operations ops_;
    Options options_;
    std::string appId_;
    std::string windowProgram_;
    std::thread::id loopThread_;
    GtkApplication* app_ = nullptr;
    // Every window program running: the main window's and the sign-in windows'.
    std::vector<std::shared_ptr<WindowProcess>> children_;
    std::shared_ptr<WindowProcess> window_;
    // A show asked for while the window's process was going: a new one starts when it has gone.
    bool showAgain_ = false;
    GObject* indicator_ = nullptr;
    // The connection that serves the tray menu, and the filter that sees the menu opening on it.
    GDBusConnection* bus_ = nullptr;
    guint menuFilter_ = 0;
    GIcon* icon_ = nullptr;
    bool activated_ = false;
    // Counts the main window's processes: an answer meant for a page let go never reaches its successor.
    unsigned page_ = 0;
    unsigned evaluations_ = 0;
    std::map<unsigned, std::function<void(std::optional<std::string>)>> evaluating_;
    guint releaseTimer_ = 0;
    // What the last page let go showed (its tab, scroll position, open dialog), as it handed it over.
    std::string viewState_;
    bool quitting_ = false;
    std::function<void()> started_;
    std::shared_ptr<FileRequest> openDialog_;
    // Shuts the Service down off the loop, so that a waiting dialog can be answered meanwhile.
    std::thread stopper_;
};

}  // namespace saldex::shell
