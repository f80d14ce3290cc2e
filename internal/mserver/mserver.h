#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace saldex::mserver {

// How a test ended, for the front-end to branch on.
enum class Outcome { Ok, PortClosed, BadCredentials, IcoMismatch, NoRights, Error };
// The outcome as the front-end and the JSON name it: "ok", "port_closed", ...
std::string_view wireName(Outcome o);

// What a test asks the mServer with.
struct Params {
    int64_t port = 0;  // < 1: no port set
    std::string username;
    std::string pass;
    std::string ico;

    bool operator==(const Params&) const = default;
};

// The answer of a test, for the user.
struct TestReport {
    Outcome outcome = Outcome::Error;
    bool ok = false;
    std::string message;
    std::string detail;  // left out of the JSON when empty

    bool operator==(const TestReport&) const = default;
};

void to_json(nlohmann::json& j, const TestReport& r);

inline constexpr auto kClientTimeout = std::chrono::seconds(15);
inline constexpr auto kPortOpenTimeout = std::chrono::seconds(2);
inline constexpr size_t kMaxAnswerBytes = 1 << 20;

// A TCP connection attempt to 127.0.0.1:port within 2 seconds and the context.
bool portOpen(const core::Context& ctx, int64_t port);

// Sends the test data pack to the mServer and sorts the answer; every problem
// is an outcome. clientLimit bounds the whole HTTP exchange.
TestReport test(const core::Context& ctx, const Params& p, core::Clock::duration clientLimit = kClientTimeout);

// The steps of test(), open to tests and fuzzing.
std::string escapeAttr(std::string_view s);
// The data pack as UTF-8 text, before it is encoded to Windows-1250.
std::string dataPackText(std::string_view escapedIco);
TestReport classifyXml(std::string_view text);
// Whether a transport failure means that nobody answers on the port: refused,
// unreachable or silent past a time limit.
bool isConnRefused(const core::Error& err);
std::string extractAttr(std::string_view text, std::string_view name);
std::string decodeWin1250(std::string_view bytes);
// Trimmed and cut to 500 bytes plus "…".
std::string shorten(std::string_view text);
// Lowered as Unicode defines it, for matching answer texts.
std::string lowerText(std::string_view text);

// The namespaces of POHODA's version-2 XML schema.
inline constexpr const char* kNsData = "http://www.stormware.cz/schema/version_2/data.xsd";
inline constexpr const char* kNsList = "http://www.stormware.cz/schema/version_2/list.xsd";
inline constexpr const char* kNsFilter = "http://www.stormware.cz/schema/version_2/filter.xsd";

}  // namespace saldex::mserver
