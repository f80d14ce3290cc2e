#include "app/shell.h"

#include "platform/signals.h"

namespace saldex::app {

void Shell::notify(const std::string&, const std::string&) {}

core::Result<std::function<void()>> Shell::openAuthWindow(const std::string&, std::function<void()>) {
    return core::fail("V tomto prostředí není k dispozici.", core::ErrorKind::Unimplemented);
}

core::Result<std::string> Shell::pickFile(const std::string&) {
    return core::fail("V tomto prostředí není k dispozici.", core::ErrorKind::Unimplemented);
}

void Shell::quit() { platform::requestTermination(); }

}  // namespace saldex::app
