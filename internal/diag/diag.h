#pragma once

// The self-check: steps that each look at one thing (a name resolves, a server answers, a
// session holds), run a few at a time within one overall limit, and a plain-text report of
// them for support. Steps only look: none changes what the agent keeps or runs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace saldex::diag {

enum class Status { ok, warning, failed, skipped };
std::string_view toString(Status s);

// What one step found; detail says what (Czech), advice what to do (empty when ok).
struct Outcome {
    Status status = Status::ok;
    std::string detail;
    std::string advice;
};
inline Outcome ok(std::string detail = {}) { return {Status::ok, std::move(detail), {}}; }
inline Outcome warning(std::string detail, std::string advice) {
    return {Status::warning, std::move(detail), std::move(advice)};
}
inline Outcome failed(std::string detail, std::string advice) {
    return {Status::failed, std::move(detail), std::move(advice)};
}

struct Step {
    std::string id;     // stable: "service.dns", "tunnel.10.login"
    std::string group;  // Czech heading: "Služba Saldex"
    std::string title;  // Czech: what is checked
    // Earlier steps this one builds on: when one of them failed or was skipped, this one is skipped.
    std::vector<std::string> needs = {};
    std::chrono::milliseconds limit = std::chrono::seconds(5);
    // Must end soon after its context does.
    std::function<Outcome(const core::Context&)> run = {};
};

struct StepResult {
    std::string id;
    std::string group;
    std::string title;
    Status status = Status::ok;
    int64_t durationMs = 0;
    std::string detail;
    std::string advice;
};

struct Report {
    int64_t runId = 0;
    std::string startedAt;  // UTC, ISO 8601
    int64_t durationMs = 0;
    bool ok = true;  // no step failed
    std::vector<StepResult> steps;  // in plan order
};

void to_json(nlohmann::json& j, const StepResult& s);
void to_json(nlohmann::json& j, const Report& r);

struct RunOptions {
    int64_t runId = 0;
    size_t concurrency = 4;
    // Every step ends by then; one that had no time left to start fails with that said.
    std::chrono::milliseconds deadline = std::chrono::seconds(20);
    // Each step as it finishes (from the runner's threads, one at a time).
    std::function<void(const StepResult&)> onStep = {};
};

// Runs the plan, at most concurrency steps at once, each within its limit and the deadline;
// a step that throws has failed.
Report run(const core::Context& ctx, const std::vector<Step>& plan, const RunOptions& opt);

// The report as text, one line per step with its detail and advice beneath.
std::string formatText(const Report& r);

// "2026-12-17T17:00:00Z" of the time.
std::string isoUtc(std::chrono::system_clock::time_point t);

// Probes the steps are made of; each answers an error in the user's words.
// The addresses a host name stands for ("127.0.0.1", "::1").
core::Result<std::vector<std::string>> resolve(const core::Context& ctx, const std::string& host);
// A TCP connection to host:port, then closed.
core::Result<void> connectTcp(const core::Context& ctx, const std::string& host, uint16_t port);
// A TLS handshake with host:port whose certificate must chain to the system's trusted
// authorities (as the agent's HTTP client checks them) and be valid for the host.
struct TlsFinding {
    std::string protocol;  // "TLSv1.3"
    std::string subject;   // the certificate's subject
    std::string notAfter;  // "2027-01-31"
};
core::Result<TlsFinding> tlsHandshake(const core::Context& ctx, const std::string& host, uint16_t port);
// Whether an error of tlsHandshake means a certificate issued for another name.
bool isNameMismatch(const core::Error& e);

// An HTTP Date header ("Thu, 17 Dec 2026 17:00:00 GMT"); nullopt when it does not parse.
std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text);

// Removes a URL's user info ("http://user:pw@proxy:3128" -> "http://***@proxy:3128").
std::string redactUserInfo(std::string_view url);

}  // namespace saldex::diag
