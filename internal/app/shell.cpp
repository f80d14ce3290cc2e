#include "app/shell.h"

#include <fmt/format.h>

#include <future>

#include "platform/signals.h"

namespace saldex::app {

namespace {

core::Error notAvailable() { return core::Error("V tomto prostředí není k dispozici.", core::ErrorKind::Unimplemented); }

}  // namespace

void Shell::AuthWindow::closedNow() {
    native = nullptr;
    if (closed) return;
    closed = true;
    if (onClosed) onClosed();
}

void Shell::emit(const std::string& name, const nlohmann::json& payload) {
    dispatch([this, name, payload] { deliverEvent(name, payload); });
}

void Shell::notify(const std::string& title, const std::string& body) {
    auto id = fmt::format("saldex-{}", ++notifications_);
    dispatch([this, id = std::move(id), title, body] { showNotification(id, title, body); });
}

core::Result<std::function<void()>> Shell::openAuthWindow(const std::string& url, std::function<void()> onClosed) {
    if (!hasAuthWindow()) return core::fail(notAvailable());
    auto window = std::make_shared<AuthWindow>();
    window->onClosed = std::move(onClosed);
    dispatch([this, window, url] {
        // Closed before it could open: it never shows, and the sign-in still hears of it.
        if (window->closeAsked) return window->closedNow();
        showAuthWindow(window, url);
    });
    std::function<void()> close = [this, window] {
        if (window->closeAsked.exchange(true)) return;
        dispatch([this, window] {
            if (window->native) closeAuthWindow(window);
        });
    };
    return close;
}

core::Result<std::string> Shell::pickFile(const std::string& title) {
    if (!hasFileDialog()) return core::fail(notAvailable());
    if (onShellThread()) return core::fail("Dialog výběru souboru nelze otevřít z okna samotného.");
    auto result = std::make_shared<std::promise<core::Result<std::string>>>();
    auto answer = result->get_future();
    dispatch([this, title, result] {
        showFileDialog(title, [result](core::Result<std::string> r) { result->set_value(std::move(r)); });
    });
    // The shell answers every dialog it was handed (quitting cancels an open one); a task
    // dropped because the shell has ended breaks the promise instead.
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return core::fail("Agent se ukončuje.");
    }
}

void Shell::quit() { platform::requestTermination(); }

void Shell::showNotification(const std::string&, const std::string&, const std::string&) {}

void Shell::showAuthWindow(std::shared_ptr<AuthWindow> window, const std::string&) { window->closedNow(); }

void Shell::closeAuthWindow(std::shared_ptr<AuthWindow> window) { window->closedNow(); }

void Shell::showFileDialog(const std::string&, std::function<void(core::Result<std::string>)> answer) {
    answer(core::fail(notAvailable()));
}

void SerialShell::dispatch(std::function<void()> task) {
    std::lock_guard lk(laneMu_);
    task();
}

}  // namespace saldex::app
