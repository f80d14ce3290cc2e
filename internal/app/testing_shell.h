#pragma once

#include <functional>
#include <string>

#include "app/shell.h"

namespace saldex::app {

// A shell whose parts a test sets before the calls it makes; a part left unset answers as
// a shell without it does, except quit, which never ends the test program.
struct TestShell : SerialShell {
    std::function<void(const std::string&, const nlohmann::json&)> onEmit;
    std::function<void(const std::string&, const std::string&)> onNotify;
    std::function<core::Result<std::function<void()>>(const std::string&, std::function<void()>)> onOpenAuthWindow;
    std::function<core::Result<std::string>(const std::string&)> onPickFile;
    std::function<void()> onQuit;
    bool fileDialog = false;  // what canPickFile answers

    core::Result<std::function<void()>> openAuthWindow(const std::string& url, std::function<void()> onClosed) override {
        if (onOpenAuthWindow) return onOpenAuthWindow(url, std::move(onClosed));
        return Shell::openAuthWindow(url, std::move(onClosed));
    }
    core::Result<std::string> pickFile(const std::string& title) override {
        if (onPickFile) return onPickFile(title);
        return Shell::pickFile(title);
    }
    void quit() override {
        if (onQuit) onQuit();
    }

protected:
    bool hasFileDialog() const override { return fileDialog; }
    void deliverEvent(const std::string& name, const nlohmann::json& payload) override {
        if (onEmit) onEmit(name, payload);
    }
    void showNotification(const std::string&, const std::string& title, const std::string& body) override {
        if (onNotify) onNotify(title, body);
    }
};

}  // namespace saldex::app
