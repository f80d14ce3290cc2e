#pragma once

#include <windows.h>
#include <shobjidl.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/service.h"
#include "app/shell.h"
#include "bridge/operations.h"
#include "shell/desktop.h"
#include "shell/webview_windows.h"
#include "webfront/web_front.h"

namespace saldex::shell {

// The names other programs (the installer, tests, a second launch) find the agent by.
inline constexpr const wchar_t* kTrayClass = L"SaldexAgentTray";
inline constexpr const wchar_t* kMainClass = L"SaldexAgentMain";
inline constexpr const wchar_t* kSignInClass = L"SaldexAgentSignIn";
inline constexpr const wchar_t* kInstanceMutex = L"Local\\cz.saldex.Agent";
// WM_COPYDATA's dwData for a launch's command line handed to the running instance.
inline constexpr ULONG_PTR kCommandLineData = 1;

// The desktop shell on Win32: a hidden top-level window owning the tray icon (and receiving
// the session's end), the main window with the front-end in WebView2, sign-in windows,
// balloons and the file dialog. Without WebView2 the front-end is served to the default
// browser on 127.0.0.1 instead, the tray and everything else staying as they are.
// Everything of the window system runs on the thread that calls run().
class WinShell final : public app::Shell, public std::enable_shared_from_this<WinShell> {
public:
    WinShell(std::shared_ptr<app::Service> service, Options options);
    ~WinShell() override;

    // Builds the tray and the windows, calls started, and runs the message loop until the
    // agent quits (the Service shut down by then). Returns the exit status.
    core::Result<int> run(std::function<void()> started);

    void dispatch(std::function<void()> task) override;
    void quit() override;

protected:
    void deliverEvent(const std::string& name, const nlohmann::json& payload) override;
    void showNotification(const std::string& id, const std::string& title, const std::string& body) override;
    bool hasAuthWindow() const override { return front_ == Front::WebView; }
    void showAuthWindow(std::shared_ptr<AuthWindow> window, const std::string& url) override;
    void closeAuthWindow(std::shared_ptr<AuthWindow> window) override;
    bool hasFileDialog() const override { return true; }
    void showFileDialog(const std::string& title, std::function<void(core::Result<std::string>)> answer) override;
    bool onShellThread() const override { return GetCurrentThreadId() == loopThread_; }

private:
    // Where the front-end is shown: in our window (the WebView2 Runtime is there; its engine
    // runs only while a window needs it), or the browser.
    enum class Front { Starting, WebView, Browser };
    struct FileRequest;
    struct SignIn;

    static LRESULT CALLBACK trayProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    static LRESULT CALLBACK mainProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    static LRESULT CALLBACK signInProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    LRESULT onTrayMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    LRESULT onMainMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    LRESULT onSignInMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

    bool registerClasses();
    void loadIcons();
    void addTrayIcon();
    void showTrayMenu(POINT at);
    void onCommandLine(const std::wstring& commandLine);
    void showMainWindow();
    void beginQuit();
    void endSession();
    // Stops taking tasks and drops those still queued.
    void closeLane();
    void cancelFileDialog();
    void closeSignIns();
    void createSignInView(HWND hwnd, const std::shared_ptr<SignIn>& signIn);

    // WebView2: the runtime and loader are checked at start; the engine (environment and
    // its browser processes) starts when a window first needs it and ends when none does.
    // Any failure on the way ends in the browser.
    bool prepareWebView();
    // Runs then once the environment exists, starting it when needed; never on a failure.
    void withEnvironment(std::function<void()> then);
    void onEnvironment(HRESULT hr, ICoreWebView2Environment* env);
    void createMainView();
    void onMainController(HRESULT hr, ICoreWebView2Controller* controller);
    // Hidden for the release time, the main view hands over its view state and goes.
    void scheduleRelease();
    void releaseMainView();
    void finishRelease(unsigned page);
    void dropMainView();
    void releaseEnvironmentIfUnused();
    void serveAsset(ICoreWebView2WebResourceRequestedEventArgs* args);
    void onPageMessage(ICoreWebView2WebMessageReceivedEventArgs* args);
    // Runs the script in the main view while it still shows page (a new page hears nothing
    // meant for the one before).
    void runScript(const std::string& script, unsigned page);
    void fitToWindow(HWND hwnd, ICoreWebView2Controller* controller);
    void useBrowser(const std::string& why);

    std::shared_ptr<app::Service> service_;
    bridge::Operations ops_;
    Options options_;
    DWORD loopThread_ = 0;
    HINSTANCE instance_ = nullptr;
    HICON smallIcon_ = nullptr;
    HICON largeIcon_ = nullptr;
    bool ownIcons_ = false;
    HBRUSH pageBrush_ = nullptr;
    UINT taskbarCreated_ = 0;

    // The owner window; dispatch posts to it while the lane is open.
    mutable std::mutex laneMu_;
    HWND owner_ = nullptr;
    bool laneOpen_ = false;

    HWND main_ = nullptr;
    bool trayAdded_ = false;
    bool menuOpen_ = false;
    bool quitting_ = false;
    bool serviceDown_ = false;
    std::atomic<Front> front_{Front::Starting};

    win::CreateEnvironmentFn createEnvironment_ = nullptr;
    std::vector<std::function<void()>> envWaiting_;  // not empty while the environment starts
    win::ComRef<ICoreWebView2Environment> env_;
    bool mainStarting_ = false;  // the main view's controller is being made
    unsigned page_ = 0;          // counts the main views made
    std::string viewState_;      // what the last page handed over (JSON), for the next
    win::ComRef<ICoreWebView2Controller> controller_;
    win::ComRef<ICoreWebView2> view_;
    win::ComRef<ICoreWebView2ExecuteScriptCompletedHandler> scriptDone_;

    std::shared_ptr<webfront::WebFront> browserFront_;
    std::shared_ptr<FileRequest> dialog_;
    std::map<HWND, std::shared_ptr<SignIn>> signIns_;

    std::function<void()> started_;
    // Shuts the Service down off the loop, so that the page still receives the tunnels'
    // last events and a waiting dialog can be answered meanwhile.
    std::thread stopper_;
    // Turns a console's Ctrl+C or close (platform::requestTermination) into a quit.
    std::thread terminationWatch_;
};

}  // namespace saldex::shell
