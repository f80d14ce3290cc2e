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
    bool Found = false;
    std::string ExePath;
    std::vector<pohoda::Instance> Instances;
    std::string Error;  // left out of the JSON when empty
};

void to_json(nlohmann::json& j, const PohodaDetectVM& vm);

// One proposed fix where the service's tunnel settings and the local mServers disagree.
struct ReconcileProposal {
    int64_t CompanyID = 0;
    std::string CompanyName;
    int64_t TunnelID = 0;
    std::string Kind;
    std::string Severity;
    std::string Title;
    std::string Detail;
    bool Fixable = false;
    // Left out of the JSON when empty or 0.
    std::string MserverName;
    int64_t ProposedPort = 0;
    std::string ProposedIco;
    int64_t CurrentPort = 0;
    std::string CurrentIco;

    bool operator==(const ReconcileProposal&) const = default;
};

void to_json(nlohmann::json& j, const ReconcileProposal& p);

// The first instance whose trimmed IČO equals the trimmed ico; none for a blank ico.
std::optional<pohoda::Instance> findByIco(const std::vector<pohoda::Instance>& instances, std::string_view ico);

// One company's proposals, in order.
std::vector<ReconcileProposal> reconcileOne(const std::vector<pohoda::Instance>& instances, const api::Company& company,
                                            const api::PohodaTunnel& tunnel);

}  // namespace saldex::app
