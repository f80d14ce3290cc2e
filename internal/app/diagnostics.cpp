// The self-check of what the agent depends on, made of the Service's state: the service, the
// session, POHODA and its mServers, each running tunnel and the network's proxies. Every
// step only looks; the checks themselves live in diag.
#include "app/diagnostics.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <asio.hpp>
#include <fstream>
#include <set>

#include "app/events.h"
#include "app/service.h"
#include "buildinfo/buildinfo.h"
#include "core/strings.h"
#include "frp/config.h"
#include "frp/transport.h"
#include "http/client.h"
#include "http/url.h"
#include "log/log.h"
#include "mserver/mserver.h"
#include "platform/environment.h"
#include "platform/open_url.h"
#include "platform/system_name.h"
#include "platform/system_proxy.h"

namespace saldex::app {

namespace {

using diag::Outcome;
using diag::Step;
using namespace std::chrono_literals;

// The group names are user-facing headings: each step carries one, and the started event passes it
// on with the step's ID and title.
constexpr const char* kGroupService = "Služba Saldex";
constexpr const char* kGroupSession = "Přihlášení";
constexpr const char* kGroupPohoda = "POHODA";
constexpr const char* kGroupNetwork = "Síť";
// The tunnels' list for the mServer steps must not eat the run's time.
constexpr auto kListLimit = 4s;
// More mServers than this are left to the tunnels' own tests.
constexpr size_t kMaxMservers = 8;
// Used twice by supportReport, for the number in the heading and for the tail that is read, so the
// two cannot drift apart.
constexpr size_t kLogLines = 200;
// The service's public endpoint, the one the update check asks.
#ifdef _WIN32
constexpr const char* kPublicSlug = "agent-windows";
#else
constexpr const char* kPublicSlug = "agent-linux";
#endif

// The sign is dropped because the caller already says whether the clock is ahead or behind. Up to
// 119 the value stays in seconds; 125 or -125 becomes "2 min 5 s".
std::string secondsText(int64_t s) {
    s = std::abs(s);
    if (s < 120) return fmt::format("{} s", s);
    return fmt::format("{} min {} s", s / 60, s % 60);
}

// Only letters, digits and '-' in a step ID.
std::string idPart(std::string_view s) {
    // An IČO with spaces inside, such as "12 34", gives "1234". When nothing survives the filter
    // the result is "x", so a step ID never ends up with an empty part between its dots.
    std::string out;
    for (char c : s)
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-') out += c;
    return out.empty() ? "x" : out;
}

// The name lookup of a peer's address, with what to do when it fails.
std::function<Outcome(const Context&)> resolveCheck(std::string host, std::string advice) {
    // Both strings are moved into the closure, so the check depends on nothing from the function
    // that planned it and can run after that function has returned. On success the found addresses
    // become the step's detail.
    return [host = std::move(host), advice = std::move(advice)](const Context& ctx) -> Outcome {
        auto r = diag::resolve(ctx, host);
        if (!r) return diag::failed(r.error().text() + ".", advice);
        return diag::ok(fmt::format("Adresy: {}", fmt::join(*r, ", ")));
    };
}

// The service's steps.
struct ServiceFindings {
    // Guards the two fields below. The step that asks the service writes them in one critical
    // section and the clock step reads them under the same lock, so the date and the moment of
    // receipt belong to the same answer.
    std::mutex mu;
    std::optional<std::chrono::system_clock::time_point> date;  // the answer's Date
    std::chrono::system_clock::time_point received;
};

// Plans a chain in which each step names the previous one as its prerequisite: name lookup, TCP,
// TLS when the address is https, the HTTP request and then the clock. The last two hand data over
// through a shared ServiceFindings, since the closures run after this function has returned.
void serviceSteps(std::vector<Step>& plan, const Diagnostics::Sources& s) {
    const std::string url = s.cfg.saldexUrl;
    auto parts = http::parseUrl(url);
    // With an unreadable address there is no host or port to build the other steps from, so a
    // single failing step stands in for the whole chain. It reuses the ID "service.dns", the one a
    // valid address would start with.
    if (!parts) {
        plan.push_back({"service.dns", kGroupService, "Adresa služby", {}, 1s, [url](const Context&) {
                            return diag::failed(fmt::format("Adresa služby „{}\" není platná.", url),
                                                "Opravte SALDEX_URL v nastavení agenta (soubor .env) na adresu "
                                                "služby, například https://app.saldex.cz.");
                        }});
        return;
    }
    std::string host = parts->host;
    // An IPv6 literal has brackets in a URL, but the lookup and the connection take the bare
    // address: "[::1]" has five characters, and substr(1, 3) leaves "::1".
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    const auto port = static_cast<uint16_t>(std::stoi(parts->port));
    const bool tls = parts->scheme == "https";
    plan.push_back({"service.dns", kGroupService, fmt::format("Překlad adresy {}", host), {}, 5s,
                    resolveCheck(host, "Zkontrolujte připojení k internetu a nastavení DNS; jinde fungující "
                                       "adresu pomůže ověřit správce sítě.")});
    plan.push_back({"service.tcp", kGroupService, fmt::format("Spojení s {}:{}", host, port), {"service.dns"}, 5s,
                    [host, port](const Context& ctx) -> Outcome {
                        if (auto r = diag::connectTcp(ctx, host, port); !r) {
                            return diag::failed(
                                r.error().text() + ".",
                                fmt::format("Ověřte připojení k internetu a že firewall nebo antivirus povoluje "
                                            "odchozí spojení na port {}; když služba neodpovídá ani z jiného "
                                            "počítače, je mimo provoz: zkuste to za chvíli znovu.",
                                            port));
                        }
                        return diag::ok();
                    }});
    // The HTTP request must wait for whichever connection step comes last: TCP alone for plain
    // http, TCP and TLS for https. The TLS prerequisite is added only together with its step, so
    // the list names no step that was not planned.
    std::vector<std::string> getNeeds = {"service.tcp"};
    if (tls) {
        plan.push_back(
            {"service.tls", kGroupService, fmt::format("Zabezpečené spojení (TLS) s {}", host), {"service.tcp"}, 5s,
             [host, port](const Context& ctx) -> Outcome {
                 auto r = diag::tlsHandshake(ctx, host, port);
                 // A wrong name in the certificate is told apart before the general failure
                 // because the remedy differs: here it is the configured address or an
                 // intercepting proxy, below it is the root certificates or the computer's clock.
                 if (!r && diag::isNameMismatch(r.error())) {
                     return diag::failed(
                         r.error().text() + ".",
                         fmt::format("Certifikát nepatří k adrese {}: zkontrolujte adresu služby (SALDEX_URL) a "
                                     "vypněte v antiviru nebo proxy kontrolu šifrovaných (HTTPS) spojení.",
                                     host));
                 }
                 if (!r) {
                     return diag::failed(r.error().text() + ".",
                                         "Aktualizujte kořenové certifikáty systému (Windows Update), zkontrolujte "
                                         "hodiny počítače a vypněte v antiviru kontrolu HTTPS spojení.");
                 }
                 return diag::ok(fmt::format("{}, certifikát {} platný do {}", r->protocol, r->subject, r->notAfter));
             }});
        getNeeds.push_back("service.tls");
    }
    // Shared ownership keeps the findings alive for as long as either of the two closures exists;
    // a plain local would be gone once the plan is returned.
    auto found = std::make_shared<ServiceFindings>();
    const std::string endpoint = fmt::format("{}/client-applications/{}?version={}", config::apiBase(s.cfg),
                                             kPublicSlug, http::escapeQueryComponent(buildinfo::version()));
    plan.push_back({"service.get", kGroupService, "Odpověď služby na veřejný dotaz", getNeeds, 8s,
                    [endpoint, found](const Context& ctx) -> Outcome {
                        http::Request req{.url = endpoint, .timeout = 8s};
                        req.setHeader("Accept", "application/json");
                        auto r = http::send(ctx, req);
                        if (!r) {
                            return diag::failed(r.error().text() + ".",
                                                "Služba neodpovídá: zkontrolujte proxy v nastavení sítě a zkuste to "
                                                "za několik minut znovu.");
                        }
                        {
                            // The receipt time is taken right after the answer and not in the
                            // clock step, so a wait between the two steps is not counted as clock
                            // skew. This happens before the status is examined, so the Date of an
                            // error answer is recorded as well.
                            std::lock_guard lk(found->mu);
                            found->received = std::chrono::system_clock::now();
                            if (const auto* d = r->header("Date")) found->date = diag::parseHttpDate(*d);
                        }
                        // Only 5xx counts as a failure. A 4xx answer still proves that the service
                        // is reachable and responding, which is what this step is about, so it
                        // passes with its status as the detail.
                        if (r->status >= 500) {
                            return diag::failed(fmt::format("Služba odpověděla chybou HTTP {}.", r->status),
                                                "Služba má potíže: zkuste to za několik minut znovu.");
                        }
                        return diag::ok(fmt::format("HTTP {}", r->status));
                    }});
    plan.push_back(
        {"service.clock", kGroupService, "Hodiny počítače proti času služby", {"service.get"}, 1s,
         [found](const Context&) -> Outcome {
             std::lock_guard lk(found->mu);
             // The date is empty when the header was absent or could not be parsed. That says
             // nothing about the computer's clock, so the result is a warning and not a failure.
             if (!found->date) {
                 return diag::warning("Služba v odpovědi neuvedla čas, hodiny nelze porovnat.",
                                      "Nic není potřeba; při potížích s přihlášením zkontrolujte, že se čas "
                                      "počítače nastavuje automaticky.");
             }
             // Positive means the computer is ahead. Received at 12:02:05 with a Date of 12:00:00,
             // the skew is 125 s: past 120, not past 300, so a warning that reads "2 min 5 s".
             // Exactly 300 s is still a warning; 301 s fails.
             auto skew = std::chrono::duration_cast<std::chrono::seconds>(found->received - *found->date).count();
             std::string detail = fmt::format("Hodiny počítače {} o {} proti službě.", skew >= 0 ? "jdou napřed" : "jdou pozadu",
                                              secondsText(skew));
             const std::string advice =
                 "Zapněte v systému automatické nastavení času (synchronizaci s internetovým časem); při rozdílu "
                 "nad 5 minut přestává fungovat zabezpečené spojení (TLS) i přihlášení.";
             if (std::abs(skew) > 300) return diag::failed(detail, advice);
             if (std::abs(skew) > 120) return diag::warning(detail, advice);
             // An HTTP date has whole seconds only and the answer takes time to travel, so a
             // difference under 2 s is no evidence of a wrong clock and is left out of the detail.
             return diag::ok(std::abs(skew) < 2 ? "" : detail);
         }});
}

// The first step reads only the local session state; the second makes a real API call to see
// whether the token is accepted. The closures hold s by reference, so the sources must outlive the
// plan and its run.
void sessionSteps(std::vector<Step>& plan, const Diagnostics::Sources& s) {
    plan.push_back({"session.signedIn", kGroupSession, "Přihlášení k účtu Saldex", {}, 1s,
                    [&s](const Context&) -> Outcome {
                        auto st = s.session.state();
                        if (!st.authenticated)
                            return diag::failed("Agent není přihlášen.", "Přihlaste se v okně agenta.");
                        // Reached only when the agent counts as signed in, so this is a sign-in
                        // that exists here but was turned down by the service. The advice
                        // therefore starts with signing out, unlike the case above.
                        if (st.refused) {
                            return diag::failed("Služba uložené přihlášení odmítla.",
                                                "Odhlaste se a přihlaste se znovu.");
                        }
                        return diag::ok();
                    }});
    plan.push_back({"session.token", kGroupSession, "Služba přijímá přístupový token", {"session.signedIn", "service.get"},
                    8s, [&s](const Context& ctx) -> Outcome {
                        // The companies themselves are not used: one page is requested just to
                        // have a call that needs the token. The step also depends on
                        // "service.get", which keeps an unreachable service from being reported as
                        // a token problem.
                        auto r = s.api.listCompaniesPage(ctx, 1);
                        if (!r) {
                            return diag::failed(r.error().text() + ".",
                                                "Odhlaste se a přihlaste se znovu; pokud to nepomůže, kontaktujte "
                                                "podporu Saldexu.");
                        }
                        return diag::ok();
                    }});
}

// POHODA and the mServers the user's tunnels refer to.
struct PohodaFindings {
    std::mutex mu;
    // No value means the instance list was never obtained; an empty vector means that POHODA was
    // asked and has no mServer. The steps of the single mServers read it through a lambda that
    // treats both as "not found".
    std::optional<std::vector<pohoda::Instance>> instances;
};

// Maps the outcome of a failed test to what the user should do. An outcome without a branch of its
// own falls through to the general advice at the end, so a new one needs a branch here only if its
// remedy is different.
std::string mserverAdvice(const mserver::TestReport& r, const std::string& ico) {
    if (r.outcome == mserver::Outcome::BadCredentials)
        return "Opravte jméno a heslo k mServeru v nastavení tunelu: musí patřit uživateli POHODY, který smí "
               "komunikovat přes XML.";
    if (r.outcome == mserver::Outcome::IcoMismatch)
        return fmt::format("Na tomto portu běží mServer jiné účetní jednotky: v nastavení tunelu zadejte port "
                           "mServeru firmy s IČO {}.",
                           ico);
    if (r.outcome == mserver::Outcome::NoRights)
        return "Uživateli mServeru přidělte v POHODĚ právo na XML komunikaci (Nastavení › Přístupová práva).";
    if (r.outcome == mserver::Outcome::PortClosed)
        return "Spusťte mServer v POHODĚ (Databáze › POHODA mServer) a zkontrolujte port v nastavení tunelu.";
    return "Zkontrolujte mServer v POHODĚ (Databáze › POHODA mServer) a zkuste to znovu.";
}

// Two general steps come first, the program and its instance list, then three for each distinct
// IČO among the tunnels: running, port, answers. The three are chained, and the first depends on
// the instance list, which reaches them through the shared findings.
void pohodaSteps(std::vector<Step>& plan, const Diagnostics::Sources& s, const std::vector<api::PohodaTunnel>& tunnels) {
    plan.push_back({"pohoda.exe", kGroupPohoda, "Program Pohoda.exe", {}, 2s, [&s](const Context&) -> Outcome {
                        auto exe = s.pohoda.locate();
                        if (!exe) {
                            return diag::failed(exe.error().text(),
                                                "Nainstalujte POHODU, nebo v agentovi v části POHODA vyberte soubor "
                                                "Pohoda.exe ručně.");
                        }
                        // The path is compared with the configured one first and the saved one
                        // second, so when both hold the same path it is described as configured. A
                        // path equal to neither is described as found in the installation.
                        std::string how = *exe == s.pohoda.configuredExePath() ? "nastaveno v konfiguraci (POHODA_EXE)"
                                          : *exe == s.pohoda.savedExePath()        ? "vybráno v agentovi"
                                                                                   : "nalezeno v instalaci";
                        return diag::ok(fmt::format("{} — {}", *exe, how));
                    }});
    auto found = std::make_shared<PohodaFindings>();
    plan.push_back({"pohoda.instances", kGroupPohoda, "Instance mServeru v POHODĚ", {"pohoda.exe"}, 15s,
                    [&s, found](const Context& ctx) -> Outcome {
                        auto list = s.pohoda.list(ctx);
                        if (!list) {
                            return diag::failed(list.error().text(),
                                                "Spusťte POHODU a zkontrolujte, že je plně nainstalovaná a "
                                                "aktivovaná; pak diagnostiku spusťte znovu.");
                        }
                        std::vector<std::string> names;
                        for (const auto& in : *list) {
                            names.push_back(fmt::format("{} (IČO {}, {}{})", in.name, in.ico.empty() ? "—" : in.ico,
                                                        in.running ? "běží" : "neběží",
                                                        in.port > 0 ? fmt::format(", port {}", in.port) : ""));
                        }
                        // Must be read before the move below, which leaves the list in an
                        // unspecified state. The names were formatted from it earlier for the same
                        // reason.
                        bool none = list->empty();
                        {
                            std::lock_guard lk(found->mu);
                            found->instances = std::move(*list);
                        }
                        if (none) {
                            return diag::warning("POHODA nevede žádný mServer.",
                                                 "V POHODĚ založte mServer (Databáze › POHODA mServer) pro účetní "
                                                 "jednotky, které mají být dostupné přes Saldex.");
                        }
                        return diag::ok(fmt::format("{}", fmt::join(names, "; ")));
                    }});
    std::set<std::string> seen;
    for (const auto& t : tunnels) {
        std::string ico(core::trimSpace(t.ico.value_or("")));
        // Several tunnels can share an IČO, and only the first of them gets steps. The insertion
        // happens before the size is compared, so the ninth distinct IČO makes the size 9 and is
        // dropped, and so is each one after it.
        if (ico.empty() || !seen.insert(ico).second || seen.size() > kMaxMservers) continue;
        const std::string id = "mserver." + idPart(ico);
        const std::string group = fmt::format("mServer (IČO {})", ico);
        auto instance = [found, ico]() -> std::optional<pohoda::Instance> {
            // Looks the instance up when a step runs, not when the plan is made, because the list
            // is filled in only by "pohoda.instances". The result is returned by value, so the
            // caller works on it without holding the lock.
            std::lock_guard lk(found->mu);
            if (!found->instances) return std::nullopt;
            return findByIco(*found->instances, ico);
        };
        // A switched-off tunnel's mServer may well be stopped: the agent starts it when the tunnel is switched on.
        const bool active = s.tunnels.isRunning(t.id);
        plan.push_back({id + ".running", group, fmt::format("mServer firmy s IČO {} běží", ico), {"pohoda.instances"},
                        1s, [instance, ico, active](const Context&) -> Outcome {
                            auto in = instance();
                            if (!in) {
                                return diag::failed(fmt::format("POHODA nevede mServer účetní jednotky s IČO {}.", ico),
                                                    "V POHODĚ založte mServer pro tuto účetní jednotku (Databáze › "
                                                    "POHODA mServer), nebo opravte IČO v nastavení tunelu.");
                            }
                            // A stopped mServer is an expected state while its tunnel is off, so
                            // the step is skipped with an explanation. The same stopped mServer
                            // under a running tunnel is a failure, handled just below.
                            if (!in->running && !active) {
                                return {diag::Status::skipped,
                                        fmt::format("mServer „{}\" neběží; tunel je vypnutý a agent mServer spustí, "
                                                    "až ho zapnete.",
                                                    in->name),
                                        {}};
                            }
                            if (!in->running) {
                                return diag::failed(fmt::format("mServer „{}\" neběží.", in->name),
                                                    "Spusťte mServer v POHODĚ (Databáze › POHODA mServer), nebo "
                                                    "tunel vypněte a znovu zapněte — agent ho spustí sám.");
                            }
                            return diag::ok(fmt::format("„{}\"", in->name));
                        }});
        const int64_t tunnelPort = t.mserverLocalPort.value_or(0);
        plan.push_back(
            {id + ".port", group, "mServer přijímá spojení", {id + ".running"}, 3s,
             [instance, tunnelPort](const Context& ctx) -> Outcome {
                 auto in = instance();
                 // The port set in the tunnel wins, because that is the one the tunnel uses;
                 // POHODA's port only fills in when the tunnel has none. With 4444 in the tunnel
                 // and 5555 in POHODA, 4444 is the one tested.
                 int64_t port = tunnelPort > 0 ? tunnelPort : (in ? in->port : 0);
                 if (port <= 0) {
                     return diag::failed("Port mServeru není známý.",
                                         "Zadejte port mServeru v nastavení tunelu (najdete ho v POHODĚ u mServeru).");
                 }
                 // Non-empty only when POHODA reports a port and it differs from the tested one.
                 // The warning below relies on this when it dereferences the instance: a non-empty
                 // text implies that there is one.
                 std::string other = in && in->port > 0 && in->port != port
                                         ? fmt::format(" POHODA uvádí port {}.", in->port)
                                         : "";
                 if (!mserver::portOpen(ctx, port)) {
                     return diag::failed(fmt::format("Na portu {} nikdo neodpovídá.{}", port, other),
                                         "Spusťte mServer v POHODĚ a zkontrolujte, že port v nastavení tunelu je "
                                         "port tohoto mServeru.");
                 }
                 // Something answers on the tunnel's port, yet POHODA names another, so it may be
                 // a different program or another firm's mServer. Hence a warning that suggests
                 // POHODA's port, even though the connection succeeded.
                 if (!other.empty()) {
                     return diag::warning(fmt::format("Tunel používá port {}.{}", port, other),
                                          fmt::format("Uložte v nastavení tunelu port {}.", in->port));
                 }
                 return diag::ok(fmt::format("port {}", port));
             }});
        // The tunnel is captured by value: the vector it comes from is a local of makePlan and no
        // longer exists when the step runs.
        plan.push_back({id + ".answers", group, "mServer odpovídá na datový balíček", {id + ".port"}, 10s,
                        [&s, t, ico](const Context& ctx) -> Outcome {
                            auto p = s.catalogue.usableCredentials(ctx, t);
                            if (!p) {
                                return diag::failed("Služba nevrátila heslo k mServeru pro tento tunel.",
                                                    "Zadejte jméno a heslo k mServeru v nastavení tunelu.");
                            }
                            // The test gets 8 s of the step's 10 s, which leaves some room for
                            // fetching the credentials and for the test to report its own message
                            // before the step's limit is reached.
                            auto r = mserver::test(ctx, *p, 8s);
                            if (!r.ok) return diag::failed(r.message, mserverAdvice(r, ico));
                            return diag::ok(r.message);
                        }});
    }
}

// The tunnels that run now.
void tunnelSteps(std::vector<Step>& plan, const Diagnostics::Sources& s) {
    // Steps are planned per tunnel from the IDs running at this moment; a tunnel may stop before
    // its steps run, which the later checks allow for. The connection steps come from the tunnel's
    // configuration file, the login and proxies steps from the live client.
    for (int64_t id : s.tunnels.running()) {
        std::string label = s.catalogue.label(id);
        const std::string group = fmt::format("Tunel: {}", label.empty() ? fmt::format("{}", id) : label);
        const std::string pre = fmt::format("tunnel.{}.", id);
        // The address is read back from the file in the tunnels' configuration directory: tunnel 7
        // has "frpc-7.toml". Renaming the files where they are written would break this look-up.
        auto cfg = frp::loadClientConfig(s.tunnels.configDir() / fmt::format("frpc-{}.toml", id));
        if (cfg) {
            // One immutable copy of the configuration is shared with the TLS closure, so it stays
            // valid after the loop moves on to the next tunnel.
            auto shared = std::make_shared<const frp::ClientConfig>(std::move(*cfg));
            const std::string addr = shared->serverAddr;
            const auto port = static_cast<uint16_t>(shared->serverPort);
            plan.push_back({pre + "dns", group, fmt::format("Překlad adresy frp serveru {}", addr), {}, 5s,
                            resolveCheck(addr, "Zkontrolujte připojení k internetu a DNS; pokud jinde "
                                               "funguje, tunel vypněte a znovu zapněte.")});
            plan.push_back(
                {pre + "tcp", group, fmt::format("Spojení s frp serverem {}:{}", addr, port), {pre + "dns"}, 5s,
                 [addr, port](const Context& ctx) -> Outcome {
                     if (auto r = diag::connectTcp(ctx, addr, port); !r) {
                         return diag::failed(
                             r.error().text() + ".",
                             fmt::format("Ověřte, že firewall povoluje odchozí spojení na port {}; když síť funguje, "
                                         "je frp server mimo provoz — kontaktujte podporu Saldexu.",
                                         port));
                     }
                     return diag::ok();
                 }});
            if (shared->transport.tls.enable) {
                plan.push_back(
                    {pre + "tls", group, "Zabezpečené spojení (TLS) s frp serverem", {pre + "tcp"}, 5s,
                     [shared](const Context& ctx) -> Outcome {
                         auto tls = frp::makeClientTls(shared->transport.tls);
                         if (!tls) return diag::failed(tls.error().text(), "Tunel vypněte a znovu zapněte.");
                         // The check has its own io_context, driven by this thread, so it does not
                         // touch the connection of the running tunnel. The TLS object is declared
                         // earlier and so is destroyed later, after any coroutine still suspended
                         // in this context.
                         asio::io_context io;
                         std::optional<std::string> error;
                         bool done = false;
                         // The coroutine only opens the connection and closes it again. Its
                         // completion handler marks the end in both cases, and a null exception
                         // pointer means success; otherwise the exception's text becomes the
                         // step's error.
                         asio::co_spawn(
                             io,
                             [&]() -> asio::awaitable<void> {
                                 auto stream = co_await frp::dialServer(*shared, tls->get(), {});
                                 stream->close();
                             },
                             [&](std::exception_ptr e) {
                                 done = true;
                                 if (!e) return;
                                 try {
                                     std::rethrow_exception(e);
                                 } catch (const std::exception& x) {
                                     error = x.what();
                                 }
                             });
                         // The run is bounded by what is left of the step's time, or 5 s when the
                         // context has no deadline. A deadline that has already passed would give
                         // a negative duration, so it is raised to zero.
                         auto left = ctx.remaining().value_or(5s);
                         io.run_for(std::max(left, core::Clock::duration::zero()));
                         // run_for also returns when the time is up. If the completion handler has
                         // not run by then, the dial is still pending, and that is reported as a
                         // timeout and not as success.
                         if (!done) error = "časový limit vypršel";
                         if (error) {
                             return diag::failed(*error + ".",
                                                 "Zkontrolujte, zda síť, proxy nebo antivirus nezasahuje do "
                                                 "šifrovaných spojení; pokud potíže trvají, kontaktujte podporu "
                                                 "Saldexu.");
                         }
                         return diag::ok();
                     }});
            }
        } else {
            // An unreadable configuration yields one failing step under the ID of the lookup, and
            // no TCP or TLS step. The login and proxies steps below are still added, since they do
            // not need the file.
            plan.push_back({pre + "dns", group, "Nastavení tunelu", {}, 1s, [err = cfg.error().text()](const Context&) {
                                return diag::failed(err, "Tunel vypněte a znovu zapněte.");
                            }});
        }
        // Has no prerequisites because it reads the client's own state instead of connecting.
        // There are three results: connected, a recorded failed attempt, or neither, which means
        // that the first attempt is still under way.
        plan.push_back({pre + "login", group, "Přihlášení k frp serveru", {}, 1s, [&s, id](const Context&) -> Outcome {
                            auto status = s.tunnels.clientStatus(id);
                            if (status && status->connected) {
                                return diag::ok(status->connectedSince
                                                    ? "Přihlášen od " + diag::isoUtc(*status->connectedSince) + "."
                                                    : "");
                            }
                            auto failed = s.reports.failedAttempt(id);
                            if (!failed) {
                                return diag::warning("Agent se k frp serveru teprve připojuje.",
                                                     "Počkejte chvíli a spusťte diagnostiku znovu.");
                            }
                            std::string detail = fmt::format("{} (od {})", failed->message, failed->at);
                            // The refusal is recognised by a phrase in the message text, so
                            // rewording that message where it is produced silently turns this case
                            // into the general advice below.
                            if (failed->message.find("odmítl přihlášení") != std::string::npos) {
                                return diag::failed(detail,
                                                    "Tunel vypněte a znovu zapněte, aby agent převzal platné "
                                                    "přihlašovací údaje; pokud to nepomůže, kontaktujte podporu "
                                                    "Saldexu.");
                            }
                            return diag::failed(detail,
                                                "Agent se k frp serveru nepřipojil a zkouší to znovu sám; řiďte se "
                                                "kontrolami adresy a spojení výše.");
                        }});
        plan.push_back(
            {pre + "proxies", group, "Přesměrování zaregistrovaná na frp serveru", {pre + "login"}, 1s,
             [&s, id](const Context&) -> Outcome {
                 auto status = s.tunnels.clientStatus(id);
                 // The login step saw a client, but the tunnel can end between the two steps, so
                 // the status is asked for again and may be empty.
                 if (!status) return diag::warning("Tunel mezitím skončil.", "Spusťte diagnostiku znovu.");
                 std::vector<std::string> refused, waiting, served;
                 // Each proxy lands in exactly one list, and being registered takes precedence
                 // over a remembered error. No registration and no error means that the frp
                 // server's answer is still awaited.
                 for (const auto& p : status->proxies) {
                     if (p.registered)
                         served.push_back(p.name);
                     else if (!p.error.empty())
                         refused.push_back(fmt::format("{}: {}", p.name, p.error));
                     else
                         waiting.push_back(p.name);
                 }
                 std::string carried = fmt::format(
                     "Spojení od startu: {}, do POHODY {}, z POHODY {}.", status->workConnections,
                     http::sizeText(static_cast<size_t>(status->bytesToLocal)),
                     http::sizeText(static_cast<size_t>(status->bytesFromLocal)));
                 // One refusal decides the result even if other proxies are waiting or served;
                 // waiting comes next, and the step passes only when neither list has an entry.
                 // The transfer totals are added to each of these results.
                 if (!refused.empty()) {
                     return diag::failed(fmt::format("frp server odmítl: {}. {}", fmt::join(refused, "; "), carried),
                                         "Tunel vypněte a znovu zapněte; když frp server přesměrování odmítá dál "
                                         "(například obsazený port), kontaktujte podporu Saldexu.");
                 }
                 if (!waiting.empty()) {
                     return diag::warning(fmt::format("Čeká na registraci: {}. {}", fmt::join(waiting, ", "), carried),
                                          "Počkejte chvíli a spusťte diagnostiku znovu.");
                 }
                 return diag::ok(fmt::format("{}. {}", fmt::join(served, ", "), carried));
             }});
    }
}

// Proxies that change where the agent's requests go.
void networkSteps(std::vector<Step>& plan) {
    // Reads the proxy variables in upper and lower case and then the system setting. Any proxy
    // found gives a warning and not a failure, because it may be intended; user information in
    // proxy addresses goes through redaction before it is shown.
    plan.push_back({"network.proxy", kGroupNetwork, "Proxy server", {}, 2s, [](const Context&) -> Outcome {
                        std::vector<std::string> set;
                        std::vector<std::string> bypass;
                        for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                                                 "all_proxy"}) {
                            if (auto v = platform::getEnv(name); v && !v->empty())
                                set.push_back(fmt::format("{}={}", name, diag::redactUserInfo(*v)));
                        }
                        for (const char* name : {"NO_PROXY", "no_proxy"}) {
                            if (auto v = platform::getEnv(name); v && !v->empty())
                                bypass.push_back(fmt::format("{}={}", name, *v));
                        }
                        auto sys = platform::systemProxy();
                        if (!sys.https.empty()) set.push_back("systémová proxy pro https: " + diag::redactUserInfo(sys.https));
                        // The same system proxy often serves both schemes, so the http one is
                        // listed only when it differs from the https one.
                        if (!sys.http.empty() && sys.http != sys.https)
                            set.push_back("systémová proxy pro http: " + diag::redactUserInfo(sys.http));
                        if (set.empty()) {
                            return diag::ok(bypass.empty() ? "Spojení jdou přímo, bez proxy."
                                                           : fmt::format("Bez proxy; {}", fmt::join(bypass, ", ")));
                        }
                        // The exceptions are appended only after the check for an empty set. A
                        // NO_PROXY without any proxy thus leaves the step passing and is merely
                        // mentioned in its detail.
                        for (auto& b : bypass) set.push_back(b);
                        return diag::warning(
                            fmt::format("Spojení jdou přes proxy: {}", fmt::join(set, "; ")),
                            "Pokud proxy nepoužíváte záměrně, odstraňte tyto proměnné prostředí nebo nastavení proxy "
                            "v systému; jinak ověřte u správce sítě, že proxy propouští spojení ke službě Saldex a k "
                            "frp serveru.");
                    }});
}

// Builds the full list of steps in the order in which they are announced. Most of the work is
// deferred to the closures, but the tunnel list is fetched here and now, which is why planning can
// take noticeable time.
std::vector<Step> makePlan(const Diagnostics::Sources& s) {
    std::vector<Step> plan;
    serviceSteps(plan, s);
    sessionSteps(plan, s);
    // The user's tunnels name the mServers to check; without a session or a service there are none.
    std::vector<api::PohodaTunnel> tunnels;
    if (s.session.state().authenticated) {
        // A failed or empty look-up is not an error of the run: the tunnels stay empty and only
        // the mServer steps are missing from the plan.
        if (auto list = s.catalogue.list(Context::withTimeout(s.lifetime, kListLimit), false); list && *list) {
            // The running tunnels' mServers first.
            auto running = s.tunnels.running();
            tunnels = **list;
            // This decides which firms fit under the limit and which tunnel speaks for a shared
            // IČO. The order inside both halves is kept: tunnels 1, 2, 3, 4 with 2 and 4 running
            // become 2, 4, 1, 3.
            std::stable_partition(tunnels.begin(), tunnels.end(), [&](const api::PohodaTunnel& t) {
                return std::find(running.begin(), running.end(), t.id) != running.end();
            });
        }
    }
    pohodaSteps(plan, s, tunnels);
    tunnelSteps(plan, s);
    networkSteps(plan);
    return plan;
}

std::string tailOfLog(size_t lines) {
    auto dir = log::currentDir();
    if (dir.empty()) return "(log není otevřen)\n";
    std::ifstream in(dir / "agent.log", std::ios::binary);
    if (!in) return "(log je prázdný)\n";
    std::vector<std::string> kept;
    for (std::string line; std::getline(in, line);) {
        kept.push_back(std::move(line));
        if (kept.size() > lines) kept.erase(kept.begin());
    }
    std::string out;
    for (const auto& l : kept) out += l + "\n";
    return out;
}

}  // namespace

// Allows one run at a time. The first caller plans, runs and publishes the report; callers who
// arrive meanwhile wait for that same report, and their own emit is not used, so the events go out
// once.
diag::Report Diagnostics::run(const Sources& s, const Emit& emit) {
    std::promise<diag::Report> promise;
    int64_t runId = 0;
    {
        std::unique_lock lk(mu_);
        if (inFlight_) {
            auto shared = *inFlight_;
            // The lock has to go before the wait: the running call needs the same mutex to publish
            // its report, so waiting with it held would deadlock both.
            lk.unlock();
            return shared.get();
        }
        inFlight_ = promise.get_future().share();
        runId = nextRunId_++;
    }
    // The plan's own look-ups count against the run's 20 s.
    const auto begun = core::Clock::now();
    auto plan = makePlan(s);
    nlohmann::json steps = nlohmann::json::array();
    for (const auto& st : plan)
        steps.push_back(nlohmann::json{{"id", st.id}, {"group", st.group}, {"title", st.title}});
    // Sent before the first step runs, so a listener can lay out the whole list and then match
    // later step events by run ID and step ID.
    emit(kEventDiagnosticsStarted, nlohmann::json{{"runId", runId}, {"steps", steps}});
    diag::RunOptions opt;
    opt.runId = runId;
    // If planning took 3 s, the steps get 17 s. Without the subtraction a slow tunnel list would
    // push the run past its limit.
    opt.deadline -= std::chrono::duration_cast<std::chrono::milliseconds>(core::Clock::now() - begun);
    opt.onStep = [&](const diag::StepResult& r) {
        emit(kEventDiagnosticsStep, nlohmann::json{{"runId", runId}, {"step", nlohmann::json(r)}});
    };
    auto report = diag::run(s.lifetime, plan, opt);
    // Replaces the duration in the report with one measured from before planning, so that it
    // covers the same span as the time limit.
    report.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(core::Clock::now() - begun).count();
    // Counts only failures; warnings and skipped steps are part of the logged total but not of
    // this number.
    size_t failed = std::count_if(report.steps.begin(), report.steps.end(),
                                  [](const diag::StepResult& r) { return r.status == diag::Status::failed; });
    log::info(fmt::format("Diagnostika {}: {} kontrol, selhalo {} ({} ms)", runId, report.steps.size(), failed,
                          report.durationMs));
    // The report is stored, the in-flight mark cleared and the waiters released under one lock. A
    // caller who gets the lock afterwards sees the new report and starts a fresh run; earlier
    // waiters hold their own copy of the shared future, so the reset does not affect them.
    std::lock_guard lk(mu_);
    last_ = report;
    inFlight_.reset();
    promise.set_value(report);
    return report;
}

// Empty until the first run has finished. The report is copied under the lock, so a later run can
// replace the stored one without changing what the caller holds.
std::optional<diag::Report> Diagnostics::last() {
    std::lock_guard lk(mu_);
    return last_;
}

diag::Report Service::runDiagnostics() {
    // The sources live on this stack frame while the planned steps refer to them, which works
    // because the run below is awaited here. It blocks the calling thread until the report is
    // ready.
    const Diagnostics::Sources sources{*cfg_,       lifetime_, session_, *api_, catalogue_,
                                       *tunnels_, reports_,   mservers_.pohoda()};
    return diagnostics_->run(sources, [this](const std::string& name, const nlohmann::json& payload) {
        shell_->emit(name, payload);
    });
}

std::string Service::supportReport() {
    auto report = diagnostics_->last();
    // A finished report is reused whatever its age, so the text can describe an earlier state than
    // the time in its header, which is the time of export. Only without one does this call start a
    // run and wait for it.
    if (!report) report = runDiagnostics();
    std::string text = fmt::format(
        "Saldex Agent {} ({})\nSystém: {}\nSlužba: {}\nČas: {}\n\n{}\nPosledních {} řádků logu:\n{}",
        buildinfo::version(), buildinfo::buildDate(), platform::systemName(), cfg_->saldexUrl,
        diag::isoUtc(std::chrono::system_clock::now()), diag::formatText(*report), kLogLines, tailOfLog(kLogLines));
    // Line by line, as the log's own lines are: a key and its value stay on one line.
    std::string out;
    size_t from = 0;
    while (from < text.size()) {
        // The last line may lack a newline, in which case it ends at the end of the text. Since
        // the position moves past each newline, "a\nb" and "a\nb\n" both come out as two
        // terminated lines.
        size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        out += log::redact(std::string_view(text).substr(from, end - from));
        out += '\n';
        from = end + 1;
    }
    return out;
}

Result<void> Service::openLogFolder() {
    auto dir = log::currentDir();
    // Without an open log there is no current directory, so the folder "logs" beside the state
    // file is used instead.
    if (dir.empty()) dir = state_.path().parent_path() / "logs";
    std::error_code ec;
    // The error-code form keeps a failed creation from throwing. The code is not examined; the
    // outcome reported to the caller is that of opening the folder.
    std::filesystem::create_directories(dir, ec);
    if (auto r = platform::openFolder(runtime_->io(), dir); !r)
        return core::fail(fmt::format("Složku s logy ({}) nelze otevřít: {}", platform::pathToUtf8(dir), r.error().text()));
    return {};
}

}  // namespace saldex::app
