#include "shell/win_shell_windows.h"

#include <shellapi.h>
#include <shlwapi.h>
#include <windowsx.h>

#include <iostream>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "core/strings.h"
#include "platform/open_url.h"
#include "platform/signals.h"
#include "platform/utf16_windows.h"
#include "shell/page_bridge.h"
#include "shell/tray_text.h"
#include "webui/webui.h"

namespace saldex::shell {

using nlohmann::json;
using win::ComRef;
using win::handler;

namespace {

constexpr UINT kTrayCallback = WM_APP + 1;
constexpr UINT kTaskMessage = WM_APP + 2;
constexpr UINT kTrayIconId = 1;
constexpr UINT kCmdOpen = 1001;
constexpr UINT kCmdQuit = 1002;
// Timers of the main window: the release of its hidden view, and the wait for its page's view state.
constexpr UINT_PTR kReleaseTimer = 1;
constexpr UINT_PTR kHandOverTimer = 2;
constexpr UINT kHandOverLimitMs = 3000;

// The front-end's own origin in the web view; its files come from the program, never the network.
constexpr std::wstring_view kOrigin = L"https://app.saldex-agent.invalid/";
constexpr COLORREF kPageBackground = RGB(0xEC, 0xE8, 0xFF);

constexpr const char* kQuitting = "Agent se ukončuje.";

bool startsWith(std::wstring_view text, std::wstring_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Window sizes are given at 96 DPI.
int scaled(int size, UINT dpi) { return MulDiv(size, static_cast<int>(dpi ? dpi : 96), 96); }

void sizeForDpi(HWND hwnd, int width, int height) {
    UINT dpi = GetDpiForWindow(hwnd);
    SetWindowPos(hwnd, nullptr, 0, 0, scaled(width, dpi), scaled(height, dpi), SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void limitSize(HWND hwnd, LPARAM lp, int minWidth, int minHeight) {
    auto* info = reinterpret_cast<MINMAXINFO*>(lp);
    UINT dpi = GetDpiForWindow(hwnd);
    info->ptMinTrackSize.x = scaled(minWidth, dpi);
    info->ptMinTrackSize.y = scaled(minHeight, dpi);
}

template <size_t N>
void copyClipped(wchar_t (&field)[N], const std::string& text) {
    std::wstring w = clipUtf16<wchar_t>(platform::widen(text), N);
    std::copy(w.begin(), w.end(), field);
    field[w.size()] = L'\0';
}

void openInBrowser(asio::io_context& io, const std::string& url) {
    if (auto opened = platform::openUrl(io, url); !opened)
        std::cerr << "saldex-agent: " << opened.error().text() << "\n";
}

void disableExtras(ICoreWebView2* view, bool webMessages) {
    ComRef<ICoreWebView2Settings> settings;
    if (FAILED(view->get_Settings(settings.put())) || !settings) return;
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsWebMessageEnabled(webMessages ? TRUE : FALSE);
}

void setBackground(ICoreWebView2Controller* controller, COLORREF color) {
    auto c2 = ComRef<ICoreWebView2Controller>::borrow(controller).query<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2);
    if (c2) c2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{255, GetRValue(color), GetGValue(color), GetBValue(color)});
}

// A window a page asks for never opens; a web address goes to the default browser instead.
void refuseNewWindows(ICoreWebView2* view, asio::io_context& io) {
    EventRegistrationToken token{};
    view->add_NewWindowRequested(
        handler<ICoreWebView2NewWindowRequestedEventHandler>(
            IID_ICoreWebView2NewWindowRequestedEventHandler,
            [&io](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
                args->put_Handled(TRUE);
                LPWSTR uri = nullptr;
                if (SUCCEEDED(args->get_Uri(&uri))) {
                    std::string url = win::takeCoString(uri);
                    if (url.starts_with("https://") || url.starts_with("http://")) openInBrowser(io, url);
                }
                return S_OK;
            })
            .get(),
        &token);
}

}  // namespace

struct WinShell::FileRequest {
    std::function<void(core::Result<std::string>)> answer;
    ComRef<IFileOpenDialog> dialog;
    bool answered = false;
    void reply(core::Result<std::string> r) {
        if (answered) return;
        answered = true;
        answer(std::move(r));
    }
};

struct WinShell::SignIn {
    std::shared_ptr<AuthWindow> window;
    std::string url;
    ComRef<ICoreWebView2Controller> controller;
    bool destroyed = false;
};

WinShell::WinShell(std::shared_ptr<app::Service> service, Options options)
    : service_(std::move(service)), ops_(service_), options_(options) {}

WinShell::~WinShell() {
    if (stopper_.joinable()) stopper_.join();
    if (terminationWatch_.joinable()) {
        platform::requestTermination();
        terminationWatch_.join();
    }
}

// ---- the task lane -------------------------------------------------------------------

void WinShell::dispatch(std::function<void()> task) {
    auto* heap = new std::function<void()>(std::move(task));
    std::lock_guard lk(laneMu_);
    if (!laneOpen_ || !PostMessageW(owner_, kTaskMessage, 0, reinterpret_cast<LPARAM>(heap))) delete heap;
}

void WinShell::closeLane() {
    {
        std::lock_guard lk(laneMu_);
        laneOpen_ = false;
    }
    // Nothing is posted any more; what waits in the queue is dropped (a waiting pickFile
    // hears of it through its broken promise).
    MSG msg;
    while (owner_ && PeekMessageW(&msg, owner_, kTaskMessage, kTaskMessage, PM_REMOVE)) {
        delete reinterpret_cast<std::function<void()>*>(msg.lParam);
    }
}

void WinShell::quit() {
    dispatch([this] { beginQuit(); });
}

// ---- start and loop ------------------------------------------------------------------

void WinShell::loadIcons() {
    // The program's icon (resource 1); Windows' generic one in a build without it.
    int sx = GetSystemMetrics(SM_CXSMICON), sy = GetSystemMetrics(SM_CYSMICON);
    int lx = GetSystemMetrics(SM_CXICON), ly = GetSystemMetrics(SM_CYICON);
    smallIcon_ = static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(1), IMAGE_ICON, sx, sy, LR_DEFAULTCOLOR));
    largeIcon_ = static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(1), IMAGE_ICON, lx, ly, LR_DEFAULTCOLOR));
    ownIcons_ = smallIcon_ && largeIcon_;
    if (!ownIcons_) {
        if (smallIcon_) DestroyIcon(smallIcon_);
        if (largeIcon_) DestroyIcon(largeIcon_);
        smallIcon_ = static_cast<HICON>(LoadImageW(nullptr, IDI_APPLICATION, IMAGE_ICON, sx, sy, LR_SHARED));
        largeIcon_ = static_cast<HICON>(LoadImageW(nullptr, IDI_APPLICATION, IMAGE_ICON, lx, ly, LR_SHARED));
    }
}

bool WinShell::registerClasses() {
    pageBrush_ = CreateSolidBrush(kPageBackground);
    struct Class {
        const wchar_t* name;
        WNDPROC proc;
        HBRUSH background;
    };
    const Class classes[] = {
        {kTrayClass, trayProc, nullptr},
        {kMainClass, mainProc, pageBrush_},
        {kSignInClass, signInProc, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH))},
    };
    for (const auto& c : classes) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = c.proc;
        wc.hInstance = instance_;
        wc.hIcon = largeIcon_;
        wc.hIconSm = smallIcon_;
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        wc.hbrBackground = c.background;
        wc.lpszClassName = c.name;
        if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
    }
    return true;
}

namespace {

// Why no window could be made. A session without a desktop (wine without a display) fails
// with no error code, whose system text would read "success".
core::Error noWindow() {
    DWORD err = GetLastError();
    if (err == 0) return core::Error("Okno agenta nelze otevřít: systém žádné okno nevytvořil (chybí grafické prostředí).");
    return core::Error("Okno agenta nelze otevřít: " + platform::systemMessage(err));
}

}  // namespace

core::Result<int> WinShell::run(std::function<void()> started) {
    loopThread_ = GetCurrentThreadId();
    instance_ = GetModuleHandleW(nullptr);
    // WebView2 and the file dialog want a single-threaded apartment on the window thread.
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (FAILED(com)) return core::fail("Okno agenta nelze otevřít: COM nelze spustit (" + win::hresultText(com) + ").");
    loadIcons();
    if (!registerClasses()) {
        auto error = noWindow();
        CoUninitialize();
        return core::fail(error);
    }
    taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
    // Top-level (a message-only window hears nothing of the session's end), never shown.
    owner_ = CreateWindowExW(WS_EX_TOOLWINDOW, kTrayClass, L"Saldex Agent", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                             instance_, this);
    if (!owner_) {
        auto error = noWindow();
        CoUninitialize();
        return core::fail(error);
    }
    {
        std::lock_guard lk(laneMu_);
        laneOpen_ = true;
    }
    addTrayIcon();
    prepareWebView();
    if (!options_.minimized && front_ != Front::Browser) showMainWindow();

    terminationWatch_ = std::thread([this] {
        platform::waitForTerminationSignal();
        dispatch([this] { beginQuit(); });
    });
    if (started) started();

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }

    quitting_ = true;
    closeLane();
    cancelFileDialog();
    closeSignIns();
    if (stopper_.joinable()) stopper_.join();
    if (!serviceDown_) service_->shutdown();
    serviceDown_ = true;
    if (controller_) controller_->Close();
    view_.reset();
    controller_.reset();
    scriptDone_.reset();
    env_.reset();
    if (trayAdded_) {
        NOTIFYICONDATAW nid{};
        nid.cbSize = sizeof nid;
        nid.hWnd = owner_;
        nid.uID = kTrayIconId;
        Shell_NotifyIconW(NIM_DELETE, &nid);
        trayAdded_ = false;
    }
    if (main_) DestroyWindow(main_);
    main_ = nullptr;
    DestroyWindow(owner_);
    owner_ = nullptr;
    // Wakes the watch if no termination came.
    platform::requestTermination();
    terminationWatch_.join();
    if (browserFront_) browserFront_->stop();
    if (ownIcons_) {
        DestroyIcon(smallIcon_);
        DestroyIcon(largeIcon_);
    }
    DeleteObject(pageBrush_);
    CoUninitialize();
    return 0;
}

// ---- tray ----------------------------------------------------------------------------

void WinShell::addTrayIcon() {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = owner_;
    nid.uID = kTrayIconId;
    nid.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE | NIF_SHOWTIP;
    nid.uCallbackMessage = kTrayCallback;
    nid.hIcon = smallIcon_;
    copyClipped(nid.szTip, "Saldex Agent");
    // A second NIM_ADD (after the taskbar restarted) fails while the old icon still exists.
    trayAdded_ = Shell_NotifyIconW(NIM_ADD, &nid) || Shell_NotifyIconW(NIM_MODIFY, &nid);
    nid.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &nid);
}

void WinShell::showTrayMenu(POINT at) {
    // TrackPopupMenu runs its own loop, in which a second callback would open a second menu.
    if (menuOpen_ || quitting_) return;
    menuOpen_ = true;
    HMENU menu = CreatePopupMenu();
    AppendMenuW(menu, MF_STRING, kCmdOpen, L"Otevřít Saldex Agent");
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, kCmdQuit, L"Konec");
    SetMenuDefaultItem(menu, kCmdOpen, FALSE);
    // Without the foreground the menu would not close on a click elsewhere.
    SetForegroundWindow(owner_);
    UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    UINT cmd = static_cast<UINT>(
        TrackPopupMenuEx(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN | align, at.x, at.y, owner_, nullptr));
    PostMessageW(owner_, WM_NULL, 0, 0);
    DestroyMenu(menu);
    menuOpen_ = false;
    if (cmd == kCmdOpen) showMainWindow();
    if (cmd == kCmdQuit) beginQuit();
}

void WinShell::onCommandLine(const std::wstring& commandLine) {
    int n = 0;
    wchar_t** wide = CommandLineToArgvW(commandLine.c_str(), &n);
    std::vector<std::string> args;
    for (int i = 0; wide && i < n; ++i) args.push_back(platform::narrow(wide[i]));
    LocalFree(wide);
    if (app::parseCommandLine(args).quit) return beginQuit();
    showMainWindow();
}

LRESULT CALLBACK WinShell::trayProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
    }
    auto* self = reinterpret_cast<WinShell*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    return self ? self->onTrayMessage(hwnd, msg, wp, lp) : DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT WinShell::onTrayMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case kTaskMessage: {
            std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lp));
            (*task)();
            return 0;
        }
        case kTrayCallback:
            // NOTIFYICON_VERSION_4: the event in the low word, the icon's ID in the high one.
            switch (LOWORD(lp)) {
                case NIN_SELECT:  // a click; WM_LBUTTONUP comes as well and is left alone
                case NIN_KEYSELECT:
                case NIN_BALLOONUSERCLICK:
                    showMainWindow();
                    break;
                case WM_CONTEXTMENU:
                    showTrayMenu(POINT{GET_X_LPARAM(wp), GET_Y_LPARAM(wp)});
                    break;
            }
            return 0;
        case WM_COMMAND:
            if (LOWORD(wp) == kCmdOpen) showMainWindow();
            if (LOWORD(wp) == kCmdQuit) beginQuit();
            return 0;
        case WM_COPYDATA: {
            auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lp);
            if (!data || data->dwData != kCommandLineData) return FALSE;
            std::wstring_view text(static_cast<const wchar_t*>(data->lpData), data->cbData / sizeof(wchar_t));
            while (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
            onCommandLine(std::wstring(text));
            return TRUE;
        }
        case WM_QUERYENDSESSION:
            return TRUE;
        case WM_ENDSESSION:
            if (wp) endSession();
            return 0;
    }
    if (msg == taskbarCreated_ && taskbarCreated_ != 0) {
        addTrayIcon();
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// ---- main window ---------------------------------------------------------------------

void WinShell::showMainWindow() {
    if (quitting_) return;
    if (front_ == Front::Browser) {
        if (browserFront_) openInBrowser(service_->runtime().io(), browserFront_->url());
        return;
    }
    if (!main_) return;
    KillTimer(main_, kReleaseTimer);
    ShowWindow(main_, IsIconic(main_) ? SW_RESTORE : SW_SHOW);
    SetForegroundWindow(main_);
    if (!controller_) createMainView();
    if (controller_) {
        controller_->put_IsVisible(TRUE);
        controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    }
}

LRESULT CALLBACK WinShell::mainProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
    }
    auto* self = reinterpret_cast<WinShell*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    return self ? self->onMainMessage(hwnd, msg, wp, lp) : DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT WinShell::onMainMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case WM_CLOSE:
            // Only hidden: the tunnels and the tray stay; the page for the release time.
            ShowWindow(hwnd, SW_HIDE);
            if (controller_) controller_->put_IsVisible(FALSE);
            scheduleRelease();
            return 0;
        case WM_TIMER:
            KillTimer(hwnd, wp);
            if (wp == kReleaseTimer) releaseMainView();
            if (wp == kHandOverTimer) finishRelease(page_);
            return 0;
        case WM_SIZE:
            if (controller_) {
                if (wp == SIZE_MINIMIZED) {
                    controller_->put_IsVisible(FALSE);
                } else {
                    fitToWindow(hwnd, controller_.get());
                    if (IsWindowVisible(hwnd)) controller_->put_IsVisible(TRUE);
                }
            }
            return 0;
        case WM_MOVE:
            if (controller_) controller_->NotifyParentWindowPositionChanged();
            return 0;
        case WM_GETMINMAXINFO:
            limitSize(hwnd, lp, 720, 520);
            return 0;
        case WM_DPICHANGED: {
            auto* r = reinterpret_cast<const RECT*>(lp);
            SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top, SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

void WinShell::fitToWindow(HWND hwnd, ICoreWebView2Controller* controller) {
    RECT r{};
    GetClientRect(hwnd, &r);
    controller->put_Bounds(r);
}

// ---- WebView2 ------------------------------------------------------------------------

bool WinShell::prepareWebView() {
    if (!win::webView2RuntimeVersion()) {
        useBrowser(noWindowNotice(NoWindow::NoRuntime));
        return false;
    }
    auto create = win::loadWebView2Loader();
    if (!create) {
        std::cerr << "saldex-agent: " << create.error().text() << "\n";
        useBrowser(noWindowNotice(NoWindow::NoLoader));
        return false;
    }
    main_ = CreateWindowExW(0, kMainClass, L"Saldex Agent", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 960, 680,
                            nullptr, nullptr, instance_, this);
    if (!main_) {
        useBrowser(noWindowNotice(NoWindow::StartFailed, platform::systemMessage(GetLastError())));
        return false;
    }
    sizeForDpi(main_, 960, 680);
    createEnvironment_ = *create;
    scriptDone_ = handler<ICoreWebView2ExecuteScriptCompletedHandler>(IID_ICoreWebView2ExecuteScriptCompletedHandler,
                                                                       [](HRESULT, LPCWSTR) -> HRESULT { return S_OK; });
    front_ = Front::WebView;
    return true;
}

void WinShell::withEnvironment(std::function<void()> then) {
    if (front_ != Front::WebView || quitting_) return;
    if (env_) return then();
    envWaiting_.push_back(std::move(then));
    if (envWaiting_.size() > 1) return;
    std::wstring data = win::webViewDataFolder();
    auto done = handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        [this](HRESULT hr, ICoreWebView2Environment* env) -> HRESULT {
            onEnvironment(hr, env);
            return S_OK;
        });
    HRESULT hr = createEnvironment_(nullptr, data.empty() ? nullptr : data.c_str(), nullptr, done.get());
    if (FAILED(hr)) useBrowser(noWindowNotice(NoWindow::StartFailed, win::hresultText(hr)));
}

void WinShell::onEnvironment(HRESULT hr, ICoreWebView2Environment* env) {
    auto waiting = std::exchange(envWaiting_, {});
    if (front_ != Front::WebView || quitting_) return;
    if (FAILED(hr) || !env) return useBrowser(noWindowNotice(NoWindow::StartFailed, win::hresultText(FAILED(hr) ? hr : E_POINTER)));
    env_ = ComRef<ICoreWebView2Environment>::borrow(env);
    for (auto& then : waiting) {
        if (front_ != Front::WebView || quitting_) return;
        then();
    }
    // Everybody who waited has gone meanwhile (a sign-in window closed).
    releaseEnvironmentIfUnused();
}

void WinShell::createMainView() {
    if (front_ != Front::WebView || controller_ || mainStarting_ || !main_) return;
    mainStarting_ = true;
    withEnvironment([this] {
        auto done = handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
            IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
            [this](HRESULT hr, ICoreWebView2Controller* controller) -> HRESULT {
                onMainController(hr, controller);
                return S_OK;
            });
        HRESULT created = env_->CreateCoreWebView2Controller(main_, done.get());
        if (FAILED(created)) {
            mainStarting_ = false;
            useBrowser(noWindowNotice(NoWindow::StartFailed, win::hresultText(created)));
        }
    });
}

void WinShell::onMainController(HRESULT hr, ICoreWebView2Controller* controller) {
    mainStarting_ = false;
    if (front_ != Front::WebView || quitting_) {
        if (SUCCEEDED(hr) && controller) controller->Close();
        return;
    }
    if (FAILED(hr) || !controller) return useBrowser(noWindowNotice(NoWindow::StartFailed, win::hresultText(FAILED(hr) ? hr : E_POINTER)));
    controller_ = ComRef<ICoreWebView2Controller>::borrow(controller);
    ++page_;
    if (FAILED(controller_->get_CoreWebView2(view_.put())) || !view_) {
        return useBrowser(noWindowNotice(NoWindow::StartFailed, win::hresultText(E_NOINTERFACE)));
    }
    setBackground(controller, kPageBackground);
    disableExtras(view_.get(), true);
    ComRef<ICoreWebView2Settings> settings;
    if (SUCCEEDED(view_->get_Settings(settings.put())) && settings) settings->put_AreDefaultContextMenusEnabled(FALSE);

    EventRegistrationToken token{};
    std::wstring filter = std::wstring(kOrigin) + L"*";
    view_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    view_->add_WebResourceRequested(handler<ICoreWebView2WebResourceRequestedEventHandler>(
                                        IID_ICoreWebView2WebResourceRequestedEventHandler,
                                        [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
                                            serveAsset(args);
                                            return S_OK;
                                        })
                                        .get(),
                                    &token);
    // The main view shows our pages only; a link elsewhere never replaces the app.
    view_->add_NavigationStarting(handler<ICoreWebView2NavigationStartingEventHandler>(
                                      IID_ICoreWebView2NavigationStartingEventHandler,
                                      [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
                                          LPWSTR uri = nullptr;
                                          bool ours = SUCCEEDED(args->get_Uri(&uri)) && uri && startsWith(uri, kOrigin);
                                          CoTaskMemFree(uri);
                                          if (!ours) args->put_Cancel(TRUE);
                                          return S_OK;
                                      })
                                      .get(),
                                  &token);
    refuseNewWindows(view_.get(), service_->runtime().io());
    view_->add_WebMessageReceived(handler<ICoreWebView2WebMessageReceivedEventHandler>(
                                      IID_ICoreWebView2WebMessageReceivedEventHandler,
                                      [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
                                          onPageMessage(args);
                                          return S_OK;
                                      })
                                      .get(),
                                  &token);
    // A crashed page loads again; a browser process that is gone leaves the browser to show the app.
    view_->add_ProcessFailed(handler<ICoreWebView2ProcessFailedEventHandler>(
                                 IID_ICoreWebView2ProcessFailedEventHandler,
                                 [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
                                     COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
                                     args->get_ProcessFailedKind(&kind);
                                     if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
                                         dispatch([this] {
                                             useBrowser(noWindowNotice(NoWindow::StartFailed, "proces prohlížeče skončil"));
                                         });
                                     } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
                                                kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
                                         if (view_) view_->Reload();
                                     }
                                     return S_OK;
                                 })
                                 .get(),
                             &token);
    fitToWindow(main_, controller);
    bool shown = IsWindowVisible(main_);
    controller_->put_IsVisible(shown ? TRUE : FALSE);
    if (shown) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    // Hidden again while the view was made: it goes after the release time like any other.
    if (!shown) scheduleRelease();
    // The page before this one handed over what it showed; this one starts from it, so the
    // script must be in place before the page loads.
    if (viewState_.empty()) return (void)view_->Navigate(std::wstring(kOrigin).c_str());
    HRESULT added = view_->AddScriptToExecuteOnDocumentCreated(
        platform::widen(restoreViewStateScript(viewState_)).c_str(),
        handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
            IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
            [this, page = page_](HRESULT, LPCWSTR) -> HRESULT {
                if (view_ && page == page_) view_->Navigate(std::wstring(kOrigin).c_str());
                return S_OK;
            })
            .get());
    if (FAILED(added)) view_->Navigate(std::wstring(kOrigin).c_str());
}

void WinShell::scheduleRelease() {
    if (!main_ || !controller_ || quitting_) return;
    auto ms = std::min<long long>(options_.releaseAfter.count(), USER_TIMER_MAXIMUM);
    SetTimer(main_, kReleaseTimer, static_cast<UINT>(std::max<long long>(ms, USER_TIMER_MINIMUM)), nullptr);
}

void WinShell::releaseMainView() {
    if (!controller_ || !view_ || IsWindowVisible(main_) || quitting_) return;
    // The page hands over its view state first; a page that does not answer in time is let
    // go without it (the state handed over before stays).
    HRESULT asked = view_->ExecuteScript(
        platform::widen(kSaveViewScript).c_str(),
        handler<ICoreWebView2ExecuteScriptCompletedHandler>(
            IID_ICoreWebView2ExecuteScriptCompletedHandler,
            [this, page = page_](HRESULT hr, LPCWSTR result) -> HRESULT {
                if (SUCCEEDED(hr) && result && page == page_ && controller_) {
                    if (auto handed = handedOverViewStateFromValue(platform::narrow(result))) viewState_ = std::move(*handed);
                }
                finishRelease(page);
                return S_OK;
            })
            .get());
    if (FAILED(asked)) return finishRelease(page_);
    SetTimer(main_, kHandOverTimer, kHandOverLimitMs, nullptr);
}

void WinShell::finishRelease(unsigned page) {
    if (main_) KillTimer(main_, kHandOverTimer);
    // Shown again meanwhile, or already another page: this one stays.
    if (!controller_ || page != page_ || IsWindowVisible(main_)) return;
    dropMainView();
}

void WinShell::dropMainView() {
    controller_->Close();
    view_.reset();
    controller_.reset();
    releaseEnvironmentIfUnused();
}

void WinShell::releaseEnvironmentIfUnused() {
    // The browser processes end with the last controller and the last reference to their
    // environment; a sign-in window or a main view on its way keeps them.
    if (controller_ || mainStarting_ || !signIns_.empty() || !envWaiting_.empty()) return;
    env_.reset();
}

void WinShell::serveAsset(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComRef<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.put())) || !request || !env_) return;
    LPWSTR rawUri = nullptr;
    request->get_Uri(&rawUri);
    std::string uri = win::takeCoString(rawUri);
    std::string_view path = uri;
    constexpr std::string_view origin = "https://app.saldex-agent.invalid/";
    if (!path.starts_with(origin)) return;
    path.remove_prefix(origin.size());
    path = path.substr(0, path.find_first_of("?#"));
    std::string file = core::percentDecode(path);
    if (file.empty()) file = "index.html";

    ComRef<ICoreWebView2WebResourceResponse> response;
    auto asset = webui::find(file);
    if (!asset) {
        env_->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"Content-Type: text/plain; charset=utf-8", response.put());
    } else {
        // The stream holds its own copy of the program's bytes.
        ComRef<IStream> body(SHCreateMemStream(reinterpret_cast<const BYTE*>(asset->bytes.data()),
                                               static_cast<UINT>(asset->bytes.size())));
        std::wstring headers = L"Content-Type: " + platform::widen(asset->mimeType) + L"\r\nCache-Control: no-store";
        env_->CreateWebResourceResponse(body.get(), 200, L"OK", headers.c_str(), response.put());
    }
    if (response) args->put_Response(response.get());
}

void WinShell::onPageMessage(ICoreWebView2WebMessageReceivedEventArgs* args) {
    // Only the front-end's own pages may call; the view shows no other, this holds if it ever did.
    LPWSTR source = nullptr;
    bool ours = SUCCEEDED(args->get_Source(&source)) && source && startsWith(source, kOrigin);
    CoTaskMemFree(source);
    if (!ours) return;
    LPWSTR text = nullptr;
    if (FAILED(args->TryGetWebMessageAsString(&text)) || !text) return;
    std::string call = win::takeCoString(text);
    servePageCall(ops_, call, weak_from_this(), [this, page = page_](const std::string& script) { runScript(script, page); });
}

void WinShell::runScript(const std::string& script, unsigned page) {
    // No page, or another one than the caller's: the answer has no one to go to. Events are
    // not kept for a page to come either; a new page asks the Service for all it shows.
    if (view_ && page == page_) view_->ExecuteScript(platform::widen(script).c_str(), scriptDone_.get());
}

void WinShell::deliverEvent(const std::string& name, const json& payload) {
    if (browserFront_) return browserFront_->emit(name, payload);
    runScript(eventScript(name, payload), page_);
}

void WinShell::useBrowser(const std::string& why) {
    // Quitting closes the web view on purpose: nothing to fall back for then.
    if (front_ == Front::Browser || quitting_) return;
    bool wasShown = main_ && IsWindowVisible(main_);
    front_ = Front::Browser;
    std::cerr << "saldex-agent: " << why << "\n";
    envWaiting_.clear();
    mainStarting_ = false;
    if (controller_) controller_->Close();
    view_.reset();
    controller_.reset();
    if (main_) DestroyWindow(main_);
    main_ = nullptr;
    // The sign-in windows need the environment; a sign-in in progress carries on in the browser.
    for (auto& [hwnd, signIn] : signIns_) {
        if (signIn->controller) signIn->controller->Close();
        signIn->controller.reset();
        signIn->destroyed = true;
        ShowWindow(hwnd, SW_HIDE);
        openInBrowser(service_->runtime().io(), signIn->url);
    }
    env_.reset();

    auto token = webfront::newToken();
    if (!token) {
        notify("Saldex Agent", "Agenta nelze otevřít ani v prohlížeči: " + token.error().text());
        return;
    }
    auto front = std::make_shared<webfront::WebFront>(ops_, *token);
    if (auto port = front->start(); !port) {
        notify("Saldex Agent", "Agenta nelze otevřít ani v prohlížeči: " + port.error().text());
        return;
    }
    browserFront_ = std::move(front);
    notify("Saldex Agent", why);
    if (!options_.minimized || wasShown) openInBrowser(service_->runtime().io(), browserFront_->url());
}

// ---- sign-in windows -----------------------------------------------------------------

void WinShell::showAuthWindow(std::shared_ptr<AuthWindow> window, const std::string& url) {
    if (quitting_) return window->closedNow();
    // The web view went away after the sign-in chose the window: the browser takes it over.
    if (front_ != Front::WebView) return openInBrowser(service_->runtime().io(), url);
    HWND hwnd = CreateWindowExW(0, kSignInClass, L"Přihlášení – Saldex", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                480, 760, nullptr, nullptr, instance_, this);
    if (!hwnd) return openInBrowser(service_->runtime().io(), url);
    sizeForDpi(hwnd, 480, 760);
    auto signIn = std::make_shared<SignIn>();
    signIn->window = window;
    signIn->url = url;
    signIns_[hwnd] = signIn;
    window->native = hwnd;
    ShowWindow(hwnd, SW_SHOWNORMAL);
    SetForegroundWindow(hwnd);

    withEnvironment([this, hwnd, signIn] { createSignInView(hwnd, signIn); });
}

void WinShell::createSignInView(HWND hwnd, const std::shared_ptr<SignIn>& signIn) {
    if (signIn->destroyed) return;
    auto done = handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
        [this, hwnd, signIn](HRESULT hr, ICoreWebView2Controller* controller) -> HRESULT {
            if (signIn->destroyed) {
                if (SUCCEEDED(hr) && controller) controller->Close();
                return S_OK;
            }
            ComRef<ICoreWebView2> view;
            if (FAILED(hr) || !controller || FAILED(controller->get_CoreWebView2(view.put())) || !view) {
                // No view: the browser shows the page; the window stays hidden until the sign-in closes it.
                ShowWindow(hwnd, SW_HIDE);
                openInBrowser(service_->runtime().io(), signIn->url);
                return S_OK;
            }
            signIn->controller = ComRef<ICoreWebView2Controller>::borrow(controller);
            setBackground(controller, RGB(255, 255, 255));
            // The service's pages: no bridge here.
            disableExtras(view.get(), false);
            refuseNewWindows(view.get(), service_->runtime().io());
            fitToWindow(hwnd, controller);
            controller->put_IsVisible(TRUE);
            view->Navigate(platform::widen(signIn->url).c_str());
            return S_OK;
        });
    if (FAILED(env_->CreateCoreWebView2Controller(hwnd, done.get()))) {
        ShowWindow(hwnd, SW_HIDE);
        openInBrowser(service_->runtime().io(), signIn->url);
    }
}

void WinShell::closeAuthWindow(std::shared_ptr<AuthWindow> window) { DestroyWindow(static_cast<HWND>(window->native)); }

void WinShell::closeSignIns() {
    std::vector<HWND> open;
    for (const auto& entry : signIns_) open.push_back(entry.first);
    for (HWND hwnd : open) DestroyWindow(hwnd);
}

LRESULT CALLBACK WinShell::signInProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
    }
    auto* self = reinterpret_cast<WinShell*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    return self ? self->onSignInMessage(hwnd, msg, wp, lp) : DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT WinShell::onSignInMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto found = signIns_.find(hwnd);
    auto* signIn = found == signIns_.end() ? nullptr : found->second.get();
    switch (msg) {
        case WM_SIZE:
            if (signIn && signIn->controller) fitToWindow(hwnd, signIn->controller.get());
            return 0;
        case WM_MOVE:
            if (signIn && signIn->controller) signIn->controller->NotifyParentWindowPositionChanged();
            return 0;
        case WM_GETMINMAXINFO:
            limitSize(hwnd, lp, 380, 560);
            return 0;
        case WM_DPICHANGED: {
            auto* r = reinterpret_cast<const RECT*>(lp);
            SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top, SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_DESTROY:
            if (signIn) {
                auto keep = found->second;
                signIns_.erase(found);
                keep->destroyed = true;
                if (keep->controller) keep->controller->Close();
                keep->controller.reset();
                // The user's close or the sign-in's own: the sign-in hears of it once.
                keep->window->closedNow();
                releaseEnvironmentIfUnused();
            }
            return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// ---- notifications and the file dialog -----------------------------------------------

void WinShell::showNotification(const std::string&, const std::string& title, const std::string& body) {
    // A balloon of the tray icon; Windows 10 and 11 show it as a toast. Its click shows the window.
    if (!trayAdded_) return;
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = owner_;
    nid.uID = kTrayIconId;
    nid.uFlags = NIF_INFO;
    copyClipped(nid.szInfoTitle, title);
    copyClipped(nid.szInfo, body);
    nid.dwInfoFlags = largeIcon_ ? NIIF_USER | NIIF_LARGE_ICON : NIIF_INFO;
    nid.hBalloonIcon = largeIcon_;
    Shell_NotifyIconW(NIM_MODIFY, &nid);
}

void WinShell::showFileDialog(const std::string& title, std::function<void(core::Result<std::string>)> answer) {
    if (quitting_) return answer(core::fail(kQuitting));
    if (dialog_) return answer(core::fail("Dialog výběru souboru je už otevřený."));
    auto failed = [](HRESULT hr) {
        return core::fail("Dialog výběru souboru nelze zobrazit: " + platform::systemMessage(static_cast<DWORD>(hr)) + " (" +
                          win::hresultText(hr) + ")");
    };
    auto request = std::make_shared<FileRequest>();
    request->answer = std::move(answer);
    HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                  reinterpret_cast<void**>(request->dialog.put()));
    if (FAILED(hr)) return request->reply(failed(hr));
    IFileOpenDialog* dialog = request->dialog.get();
    FILEOPENDIALOGOPTIONS opts = 0;
    dialog->GetOptions(&opts);
    dialog->SetOptions((opts | FOS_FILEMUSTEXIST | FOS_PATHMUSTEXIST | FOS_FORCEFILESYSTEM) & ~FOS_ALLOWMULTISELECT);
    const COMDLG_FILTERSPEC types[] = {{L"Pohoda.exe", L"Pohoda.exe"}, {L"Spustitelné soubory (*.exe)", L"*.exe"}};
    dialog->SetFileTypes(2, types);
    dialog->SetFileTypeIndex(1);
    dialog->SetTitle(platform::widen(title).c_str());
    HWND parent = main_ && IsWindowVisible(main_) ? main_ : nullptr;
    dialog_ = request;
    // Show runs a loop of its own, which runs our queued tasks meanwhile: a second dialog
    // is refused above, and quitting answers and closes this one.
    hr = dialog->Show(parent);
    if (dialog_ == request) dialog_.reset();
    if (request->answered) return;
    if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return request->reply(std::string());
    if (FAILED(hr)) return request->reply(failed(hr));
    ComRef<IShellItem> item;
    LPWSTR path = nullptr;
    if (FAILED(hr = dialog->GetResult(item.put())) || FAILED(hr = item->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
        return request->reply(failed(hr));
    }
    request->reply(win::takeCoString(path));
}

void WinShell::cancelFileDialog() {
    if (auto open = std::move(dialog_)) {
        open->reply(core::fail(kQuitting));
        if (open->dialog) open->dialog->Close(HRESULT_FROM_WIN32(ERROR_CANCELLED));
    }
}

// ---- quitting ------------------------------------------------------------------------

void WinShell::beginQuit() {
    if (quitting_) return;
    quitting_ = true;
    if (menuOpen_) EndMenu();
    cancelFileDialog();
    if (main_) ShowWindow(main_, SW_HIDE);
    closeSignIns();
    stopper_ = std::thread([this] {
        service_->shutdown();
        dispatch([this] {
            serviceDown_ = true;
            PostQuitMessage(0);
        });
    });
}

void WinShell::endSession() {
    // The system may end the process as soon as this returns: everything is done here.
    if (serviceDown_) return;
    quitting_ = true;
    if (menuOpen_) EndMenu();
    cancelFileDialog();
    if (main_) ShowWindow(main_, SW_HIDE);
    closeSignIns();
    // Tasks queued now would wait for this very thread: they are dropped.
    closeLane();
    if (stopper_.joinable()) {
        stopper_.join();
    } else {
        service_->shutdown();
    }
    serviceDown_ = true;
    if (trayAdded_) {
        NOTIFYICONDATAW nid{};
        nid.cbSize = sizeof nid;
        nid.hWnd = owner_;
        nid.uID = kTrayIconId;
        Shell_NotifyIconW(NIM_DELETE, &nid);
        trayAdded_ = false;
    }
    PostQuitMessage(0);
}

}  // namespace saldex::shell
