#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace saldex::app {

// What the user interface around the Service does for it: the headless JSON-lines front,
// the browser front, the desktop window. The Service calls it from any of its threads and
// never under a lock; a shell hands the work to its own thread itself. What a shell cannot
// do answers ErrorKind::Unimplemented, and the Service falls back or says so.
class Shell {
public:
    virtual ~Shell() = default;

    // One of the page's events ("auth:changed", "tunnel:state", "notice").
    virtual void emit(const std::string& name, const nlohmann::json& payload) = 0;
    // A desktop notification; one that cannot be shown is dropped.
    virtual void notify(const std::string& title, const std::string& body);
    // Shows url in the shell's sign-in window. onClosed runs once when the window closes,
    // by the user or by the returned close function.
    virtual core::Result<std::function<void()>> openAuthWindow(const std::string& url, std::function<void()> onClosed);
    // One existing file the user picks; an empty path when they cancel.
    virtual core::Result<std::string> pickFile(const std::string& title);
    // Ends the program: the front stops taking calls and shuts the Service down. By
    // default as a termination signal does, for fronts that wait for one.
    virtual void quit();
};

// Drops every event: the Service before a shell is set, and programs that show nothing.
class SilentShell : public Shell {
public:
    void emit(const std::string&, const nlohmann::json&) override {}
};

}  // namespace saldex::app
