#pragma once
// What the REST client's tests share: a service stand-in serving a REST fixture and a
// client signed in to it with the token "tok".
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "api/client.h"
#include "standin/service_standin.h"

namespace saldex::api::test {

inline constexpr const char* kToken = "tok";

struct Env {
    explicit Env(nlohmann::json rest, Client::Limits limits = {}) : standin(nlohmann::json{{"rest", std::move(rest)}}) {
        EXPECT_GT(standin.start(0), 0);
        client = Client::create(standin.url() + "/api/v1",
                                [](const core::Context&) -> core::Result<std::string> { return std::string(kToken); },
                                limits);
    }
    // The last request to path; an empty one when there was none.
    standin::LoggedRequest last(const std::string& path) const {
        standin::LoggedRequest out;
        for (const auto& r : standin.requests())
            if (r.path == path) out = r;
        return out;
    }
    standin::ServiceStandin standin;
    std::shared_ptr<const Client> client;
    core::Context ctx = core::Context::withTimeout(core::Context::background(), std::chrono::seconds(10));
};

// A request's header; "" when it has none.
inline std::string header(const standin::LoggedRequest& r, const std::string& name) {
    auto it = r.headers.find(name);
    return it == r.headers.end() ? std::string() : it->second;
}

}  // namespace saldex::api::test
