#pragma once

// The view models of the POHODA operations, and the pure steps of reconciliation.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/records.h"
#include "pohoda/pohoda.h"

namespace saldex::app {

struct PohodaDetectVM {
    bool found = false;
    std::string exePath;
    std::vector<pohoda::Instance> instances;
    std::string error;  // left out of the JSON when empty
};

void to_json(nlohmann::json& j, const PohodaDetectVM& vm);

// One proposed fix where the service's tunnel settings and the local mServers disagree.
struct ReconcileProposal {
    int64_t companyId = 0;
    std::string companyName;
    int64_t tunnelId = 0;
    std::string kind;
    std::string severity;
    std::string title;
    std::string detail;
    bool fixable = false;
    // Left out of the JSON when empty or 0.
    std::string mserverName;
    int64_t proposedPort = 0;
    std::string proposedIco;
    int64_t currentPort = 0;
    std::string currentIco;

    bool operator==(const ReconcileProposal&) const = default;
};

void to_json(nlohmann::json& j, const ReconcileProposal& p);

// The first instance whose trimmed IČO equals the trimmed ico; none for a blank ico.
std::optional<pohoda::Instance> findByIco(const std::vector<pohoda::Instance>& instances, std::string_view ico);

// One company's proposals, in order.
std::vector<ReconcileProposal> reconcileOne(const std::vector<pohoda::Instance>& instances, const api::Company& company,
                                            const api::PohodaTunnel& tunnel);

}  // namespace saldex::app
