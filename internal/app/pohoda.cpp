// Pohoda.exe detection and the mServer start the user asks for.
#include <fmt/format.h>

#include <algorithm>

#include "app/events.h"
#include "app/service.h"
#include "core/strings.h"
#include "log/log.h"

namespace saldex::app {

namespace {
constexpr auto kDetectTimeout = std::chrono::seconds(90);

void notice(Shell& shell, const char* kind, const std::string& message) {
    shell.emit(kEventNotice, nlohmann::json(NoticeEvent{kind, message}));
}
}  // namespace

std::optional<pohoda::Instance> findByIco(const std::vector<pohoda::Instance>& instances, std::string_view ico) {
    auto want = core::trimSpace(ico);
    if (want.empty()) return std::nullopt;
    for (const auto& in : instances) {
        if (core::trimSpace(in.ico) == want) return in;
    }
    return std::nullopt;
}

PohodaDetectVM Service::detectPohoda() {
    auto ctx = Context::withTimeout(lifetime_, kDetectTimeout);
    PohodaDetectVM vm;
    auto exe = mservers_.pohoda().locate();
    if (!exe) {
        vm.error = exe.error().text();
        return vm;
    }
    vm.found = true;
    vm.exePath = *exe;
    auto list = mservers_.pohoda().list(ctx);
    if (!list) {
        vm.error = list.error().text();
        return vm;
    }
    vm.instances = std::move(*list);
    return vm;
}

PohodaDetectVM Service::pickPohodaExe() {
    auto picked = shell_->pickFile("Vyberte soubor Pohoda.exe");
    if (!picked && picked.error().is(core::ErrorKind::Unimplemented)) {
        return PohodaDetectVM{false, "", {}, "Ruční výběr souboru není v tomto prostředí dostupný."};
    }
    if (!picked) return PohodaDetectVM{false, "", {}, "Dialog výběru souboru selhal: " + picked.error().text()};
    if (!core::trimSpace(*picked).empty()) return setPohodaExePath(*picked);
    return detectPohoda();
}

PohodaDetectVM Service::setPohodaExePath(std::string path) {
    if (auto ok = pohoda::validateExe(path); !ok) return PohodaDetectVM{false, "", {}, ok.error().text()};
    std::string trimmed(core::trimSpace(path));
    mservers_.pohoda().setSavedExePath(trimmed);
    state_.update([&](PersistedState& st) {
        st.pohodaExePath = trimmed;
        return true;
    });
    return detectPohoda();
}

Result<void> Service::startMserver(std::string name) {
    // Pohoda.exe reports an unknown instance nowhere we can see, and the notice would claim
    // a start that never happens: only listed instances are started.
    auto list = mservers_.pohoda().list(Context::withTimeout(lifetime_, kDetectTimeout));
    if (!list) return core::fail(list.error());
    auto inst = std::find_if(list->begin(), list->end(), [&](const pohoda::Instance& in) { return in.name == name; });
    if (inst == list->end()) return core::fail(fmt::format("mServer „{}\" POHODA mezi svými instancemi nevede.", name));
    auto sig = mservers_.pohoda().startBackground(runtime_->io(), name);
    if (!sig) {
        log::error(fmt::format("mServer „{}\" se nepodařilo spustit: {}", name, sig.error().text()));
        return core::fail(sig.error());
    }
    log::info(fmt::format("Spouštím mServer „{}\" (na žádost uživatele)", name));
    notice(*shell_, "success", fmt::format("mServer „{}\" se spouští…", name));
    // The call answers now; the page hears from the wait whether the mServer came up. One wait
    // per start asked for, admitted as that call was.
    runtime_->post([this, inst = *inst, exited = *sig] { mservers_.awaitStarted(lifetime_, inst, 0, exited); },
                   core::Runtime::Lane::network, core::Runtime::Admission::always);
    return {};
}

}  // namespace saldex::app
