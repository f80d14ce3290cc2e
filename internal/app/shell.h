#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace saldex::app {

// What the user interface around the Service does for it: the headless JSON-lines front,
// the browser front, the desktop window. The Service calls it from any of its threads and
// never under a lock. Every request reaches the shell's own thread through dispatch(), here
// in the base, once for all fronts; a front supplies the transport: how an event, a
// notification, a dialog or a sign-in window is shown. What a shell cannot do answers
// ErrorKind::Unimplemented, and the Service falls back or says so.
class Shell {
public:
    virtual ~Shell() = default;

    // The one way onto the shell's own thread (its window loop; a front without one runs
    // tasks one at a time). Tasks run in the order handed over; one handed over after the
    // shell has ended is dropped.
    virtual void dispatch(std::function<void()> task) = 0;

    // One of the page's events ("auth:changed", "tunnel:state", "notice").
    void emit(const std::string& name, const nlohmann::json& payload);
    // A desktop notification with the ID "saldex-N" (N counts from 1 in each process); one
    // that cannot be shown is dropped.
    void notify(const std::string& title, const std::string& body);
    // Shows url in the shell's sign-in window. onClosed runs once when the window closes,
    // by the user or by the returned close function.
    virtual core::Result<std::function<void()>> openAuthWindow(const std::string& url, std::function<void()> onClosed);
    // One existing file the user picks; an empty path when they cancel. Waits for the
    // user, so never from the shell's own thread.
    virtual core::Result<std::string> pickFile(const std::string& title);
    // Whether pickFile can show a dialog at all, so that a page offers only what works.
    bool canPickFile() const { return hasFileDialog(); }
    // Ends the program: the front stops taking calls and shuts the Service down. By
    // default as a termination signal does, for fronts that wait for one.
    virtual void quit();

    // A sign-in window as the base and a shell share it. The shell thread alone touches
    // native and closed; closeAsked may be set from any thread.
    struct AuthWindow {
        std::function<void()> onClosed;
        std::atomic<bool> closeAsked{false};
        void* native = nullptr;  // the shell's window while it is open
        bool closed = false;
        // The window has ended, whichever way: onClosed runs once.
        void closedNow();
    };

protected:
    // The transport of each request, always on the shell's thread.
    virtual void deliverEvent(const std::string& name, const nlohmann::json& payload) = 0;
    virtual void showNotification(const std::string& id, const std::string& title, const std::string& body);
    // A shell with a sign-in window opens it here and calls window->closedNow() when it has
    // closed; closeAuthWindow closes it (or, not yet open, keeps it from opening).
    virtual bool hasAuthWindow() const { return false; }
    virtual void showAuthWindow(std::shared_ptr<AuthWindow> window, const std::string& url);
    virtual void closeAuthWindow(std::shared_ptr<AuthWindow> window);
    // A shell with a file dialog shows it here; answer is called exactly once, also when
    // the shell ends while the dialog is open.
    virtual bool hasFileDialog() const { return false; }
    virtual void showFileDialog(const std::string& title, std::function<void(core::Result<std::string>)> answer);
    // True on the shell's own thread, where waiting for the user would wait for itself.
    virtual bool onShellThread() const { return false; }

private:
    std::atomic<int> notifications_{0};
};

// A front without a loop of its own: a task runs at once on the caller's thread, one at a
// time, so that what it writes never interleaves.
class SerialShell : public Shell {
public:
    void dispatch(std::function<void()> task) override;

private:
    std::mutex laneMu_;
};

// Drops every event: the Service before a shell is set, and programs that show nothing.
class SilentShell : public SerialShell {
protected:
    void deliverEvent(const std::string&, const nlohmann::json&) override {}
};

}  // namespace saldex::app
