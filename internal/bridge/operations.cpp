#include "bridge/operations.h"

#include "bridge/arguments.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace saldex::bridge {

using app::Service;

namespace {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<core::Result<T>> : std::true_type {};

template <class R>
core::Result<json> toJson(R&& r) {
    using T = std::decay_t<R>;
    if constexpr (IsResult<T>::value) {
        if (!r) return core::fail(r.error());
        if constexpr (std::is_void_v<typename T::value_type>) {
            return json(nullptr);
        } else {
            return json(*r);
        }
    } else {
        return json(std::forward<R>(r));
    }
}

// Binds a Service method so that it takes its arguments, named for people, from a JSON array.
template <class R, class... A>
Operations::Entry bind(std::shared_ptr<Service> s, const std::string& name, R (Service::*method)(A...),
                       std::array<const char*, sizeof...(A)> argNames) {
    std::string signature = name;
    for (size_t i = 0; i < argNames.size(); ++i) {
        const std::string shapes[] = {Argument<std::decay_t<A>>::describe()..., ""};
        signature += fmt::format(" <{}: {}>", argNames[i], shapes[i]);
    }
    auto handler = [s, name, method](const json& args) -> core::Result<json> {
        if (!args.is_array() || args.size() != sizeof...(A)) {
            return core::fail(fmt::format("operace „{}\" očekává argumentů: {}, dostala: {}", name, sizeof...(A),
                                          args.is_array() ? args.size() : 1));
        }
        return [&]<size_t... I>(std::index_sequence<I...>) -> core::Result<json> {
            [[maybe_unused]] std::tuple<core::Result<std::decay_t<A>>...> read{Argument<std::decay_t<A>>::read(args[I])...};
            std::optional<core::Error> bad;
            ((!bad && !std::get<I>(read)
                  ? (void)(bad = core::Error(fmt::format("operace „{}\", argument {}: {}", name, I + 1,
                                                         std::get<I>(read).error().text())))
                  : (void)0),
             ...);
            if (bad) return core::fail(*bad);
            if constexpr (std::is_void_v<R>) {
                ((*s).*method)(std::move(*std::get<I>(read))...);
                return json(nullptr);
            } else {
                return toJson(((*s).*method)(std::move(*std::get<I>(read))...));
            }
        }(std::index_sequence_for<A...>{});
    };
    return Operations::Entry{std::move(handler), std::move(signature)};
}

}  // namespace

Operations::Operations(std::shared_ptr<Service> s) : service_(s) {
    auto add = [&](const std::string& name, auto method, auto argNames) {
        table_.emplace(name, bind(s, name, method, argNames));
    };
    using None = std::array<const char*, 0>;
    using One = std::array<const char*, 1>;
    using Two = std::array<const char*, 2>;
    add("init", &Service::init, None{});
    add("shutdown", &Service::shutdown, None{});
    add("isAuthenticated", &Service::isAuthenticated, None{});
    add("authState", &Service::authState, None{});
    add("loginWithPassword", &Service::loginWithPassword, Two{"username", "password"});
    add("login", &Service::login, None{});
    add("logout", &Service::logout, None{});
    add("activateTunnel", &Service::activateTunnel, One{"tunnelId"});
    add("activateTunnelWithPort", &Service::activateTunnelWithPort, Two{"tunnelId", "port"});
    add("deactivateTunnel", &Service::deactivateTunnel, One{"tunnelId"});
    add("listCompaniesPage", &Service::listCompaniesPage, One{"page"});
    add("saveTunnelSettings", &Service::saveTunnelSettings, One{"settings"});
    add("detectPohoda", &Service::detectPohoda, None{});
    add("pickPohodaExe", &Service::pickPohodaExe, None{});
    add("setPohodaExePath", &Service::setPohodaExePath, One{"path"});
    add("startMserver", &Service::startMserver, One{"name"});
    add("testConnection", &Service::testConnection, One{"settings"});
    add("reconcileCompanies", &Service::reconcileCompanies, None{});
    add("applyReconcileProposal", &Service::applyReconcileProposal, One{"proposal"});
    add("getSettings", &Service::getSettings, None{});
    add("setAutostart", &Service::setAutostart, One{"enabled"});
    add("ensureDefaultAutostart", &Service::ensureDefaultAutostart, None{});
    add("appVersion", &Service::appVersion, None{});
    add("checkForUpdate", &Service::checkForUpdate, None{});
    add("openUpdateURL", &Service::openUpdateUrl, One{"url"});
    add("quitApp", &Service::quitApp, None{});
    add("openRegister", &Service::openRegister, None{});
    add("openForgotPassword", &Service::openForgotPassword, None{});
    add("frontInfo", &Service::frontInfo, None{});
    add("runDiagnostics", &Service::runDiagnostics, None{});
    add("supportReport", &Service::supportReport, None{});
    add("openLogFolder", &Service::openLogFolder, None{});
    for (const char* name : {"isAuthenticated", "authState", "appVersion", "frontInfo"}) table_.at(name).runs = Entry::Runs::inline_;
    // pickPohodaExe stays on the network lane: its dialog waits for the user.
    for (const char* name : {"logout", "shutdown", "deactivateTunnel", "getSettings", "setAutostart", "quitApp",
                             "openRegister", "openForgotPassword", "openUpdateURL", "openLogFolder"}) {
        table_.at(name).runs = Entry::Runs::local;
    }
}

core::Result<json> Operations::call(const std::string& name, const json& args) const {
    auto it = table_.find(name);
    if (it == table_.end()) return core::fail(fmt::format("neznámá operace „{}\"", name));
    return it->second.handler(args);
}

void Operations::dispatch(const std::string& name, json args, std::function<void(core::Result<json>)> done) const {
    auto it = table_.find(name);
    if (it == table_.end() || it->second.runs == Entry::Runs::inline_) return done(call(name, args));
    // Every call is answered exactly once: a call the pool refuses, or drops at shutdown
    // before it ran, is answered when its task is let go.
    struct Answer {
        std::function<void(core::Result<json>)> done;
        bool given = false;
        ~Answer() {
            if (!given && done) {
                done(core::fail("Agent teď další požadavek nepřijme: ukončuje se, nebo má rozpracováno příliš mnoho "
                                "volání. Zkuste to prosím za chvíli znovu."));
            }
        }
    };
    auto answer = std::make_shared<Answer>();
    answer->done = std::move(done);
    auto lane = it->second.runs == Entry::Runs::local ? core::Runtime::Lane::local : core::Runtime::Lane::network;
    service_->post(
        [this, name, args = std::move(args), answer] {
            answer->given = true;
            answer->done(call(name, args));
        },
        lane);
}

std::vector<std::string> Operations::names() const {
    std::vector<std::string> out;
    for (const auto& [name, _] : table_) out.push_back(name);
    return out;
}

std::vector<std::string> Operations::signatures() const {
    std::vector<std::string> out;
    for (const auto& [_, entry] : table_) out.push_back(entry.signature);
    return out;
}

}  // namespace saldex::bridge
