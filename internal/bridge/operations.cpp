#include "bridge/operations.h"

#include <fmt/format.h>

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
        if (!r) return std::unexpected(r.error());
        if constexpr (std::is_void_v<typename T::value_type>) {
            return json(nullptr);
        } else {
            return json(*r);
        }
    } else {
        return json(std::forward<R>(r));
    }
}

// Binds a Service method so that it takes its arguments from a JSON array.
template <class R, class... A>
Operations::Handler bind(std::shared_ptr<Service> s, const std::string& name, R (Service::*method)(A...)) {
    return [s, name, method](const json& args) -> core::Result<json> {
        if (!args.is_array() || args.size() != sizeof...(A)) {
            return core::fail(fmt::format("operace „{}\" očekává argumentů: {}, dostala: {}", name, sizeof...(A),
                                          args.is_array() ? args.size() : 1));
        }
        try {
            return [&]<size_t... I>(std::index_sequence<I...>) -> core::Result<json> {
                if constexpr (std::is_void_v<R>) {
                    ((*s).*method)(args[I].template get<std::decay_t<A>>()...);
                    return json(nullptr);
                } else {
                    return toJson(((*s).*method)(args[I].template get<std::decay_t<A>>()...));
                }
            }(std::index_sequence_for<A...>{});
        } catch (const json::exception& e) {
            return core::fail(fmt::format("neplatné argumenty operace „{}\": {}", name, e.what()));
        }
    };
}

}  // namespace

Operations::Operations(std::shared_ptr<Service> s) {
    auto add = [&](const std::string& name, auto method) { table_[name] = bind(s, name, method); };
    add("init", &Service::Init);
    add("shutdown", &Service::Shutdown);
    add("isAuthenticated", &Service::IsAuthenticated);
    add("loginWithPassword", &Service::LoginWithPassword);
    add("login", &Service::Login);
    add("logout", &Service::Logout);
    add("activateTunnel", &Service::ActivateTunnel);
    add("listCompaniesPage", &Service::ListCompaniesPage);
    add("saveTunnelSettings", &Service::SaveTunnelSettings);
    add("detectPohoda", &Service::DetectPohoda);
    add("pickPohodaExe", &Service::PickPohodaExe);
    add("setPohodaExePath", &Service::SetPohodaExePath);
    add("startMserver", &Service::StartMserver);
    add("testConnection", &Service::TestConnection);
    add("reconcileCompanies", &Service::ReconcileCompanies);
    add("applyReconcileProposal", &Service::ApplyReconcileProposal);
}

core::Result<json> Operations::call(const std::string& name, const json& args) const {
    auto it = table_.find(name);
    if (it == table_.end()) return core::fail(fmt::format("neznámá operace „{}\"", name));
    return it->second(args);
}

std::vector<std::string> Operations::names() const {
    std::vector<std::string> out;
    for (const auto& [name, _] : table_) out.push_back(name);
    return out;
}

}  // namespace saldex::bridge
