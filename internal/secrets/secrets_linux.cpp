// The Secret Service, reached through saldex-secret-store beside the running program.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/context.h"
#include "platform/paths.h"
#include "platform/spawn_posix.h"
#include "secrets/program_store.h"
#include "secrets/system_store.h"

namespace saldex::secrets {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Its texts end up in a notice that already names the store.
constexpr const char* kUnreachable = "není dostupné: ";

// The Secret Service may ask the user to unlock the keyring before any read or write, and
// waits for that prompt as long as it is open: the limit leaves the user time to type the
// password, and still ends a program that hangs for another reason.
constexpr std::chrono::seconds kLimit{120};

class ProgramStore : public Store {
public:
    ProgramStore(fs::path program, std::chrono::seconds limit) : program_(std::move(program)), limit_(limit) {}

    core::Result<void> remove(const std::string& key) override {
        auto a = ask({{"op", "remove"}, {"key", key}});
        if (!a) return core::fail(a.error());
        return {};
    }

    std::optional<std::string> get(const std::string& key) override {
        auto a = ask({{"op", "get"}, {"key", key}});
        if (!a || !a->contains("value")) return std::nullopt;
        return (*a)["value"].get<std::string>();
    }

    core::Result<void> set(const std::string& key, const std::string& value) override {
        auto a = ask({{"op", "set"}, {"key", key}, {"value", value}});
        if (!a) return core::fail(a.error());
        return {};
    }

private:
    // The program's answer, or why the store could not be reached.
    core::Result<json> ask(const json& request) const {
        std::string line;
        try {
            line = request.dump() + "\n";
        } catch (const json::exception&) {
            return core::fail(std::string(kUnreachable) + "hodnota není platný text UTF-8");
        }
        const auto ctx = core::Context::withTimeout(core::Context::background(), limit_);
        // Its standard error (GLib's warnings) stays apart from the answer.
        auto run = platform::runCollect(ctx, program_, {}, platform::RunFeed{line, false});
        json a = json::parse(run.output.substr(0, run.output.find('\n')), nullptr, false);
        const bool valid = a.is_object() && (!a.contains("value") || a["value"].is_string()) &&
                           (!a.contains("error") || a["error"].is_string());
        if (!valid && ctx.done()) {
            return core::fail(core::Error(std::string(kUnreachable) + "program „" + program_.string() + "\" neodpověděl do " +
                                              std::to_string(limit_.count()) + " s a byl ukončen",
                                          core::ErrorKind::DeadlineExceeded));
        }
        if (!valid && run.error) return core::fail(core::Error::wrap(kUnreachable, *run.error));
        if (!valid) return core::fail(std::string(kUnreachable) + "program „" + program_.string() + "\" odpověděl nesrozumitelně");
        if (a.contains("error")) return core::fail(kUnreachable + a["error"].get<std::string>());
        return a;
    }

    const fs::path program_;
    const std::chrono::seconds limit_;
};

}  // namespace

std::shared_ptr<Store> programStore(fs::path program, std::chrono::seconds limit) {
    return std::make_shared<ProgramStore>(std::move(program), limit);
}

std::shared_ptr<Store> systemStore() {
    auto self = platform::executablePath();
    return programStore(self ? self->parent_path() / "saldex-secret-store" : fs::path("saldex-secret-store"), kLimit);
}

}  // namespace saldex::secrets
