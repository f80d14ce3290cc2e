#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "diag/diag.h"

namespace saldex::diag {

namespace {

int64_t millisSince(core::Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(core::Clock::now() - t).count();
}

}  // namespace

std::string_view toString(Status s) {
    switch (s) {
        case Status::ok: return "ok";
        case Status::warning: return "warning";
        case Status::failed: return "failed";
        case Status::skipped: return "skipped";
    }
    return "failed";
}

std::string isoUtc(std::chrono::system_clock::time_point t) {
    return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(t)));
}

void to_json(nlohmann::json& j, const StepResult& s) {
    j = nlohmann::ordered_json{{"id", s.id},         {"group", s.group},   {"title", s.title},
                               {"status", toString(s.status)}, {"durationMs", s.durationMs},
                               {"detail", s.detail}, {"advice", s.advice}};
}

void to_json(nlohmann::json& j, const Report& r) {
    nlohmann::json steps = nlohmann::json::array();
    for (const auto& s : r.steps) steps.push_back(s);
    j = nlohmann::ordered_json{{"runId", r.runId}, {"startedAt", r.startedAt}, {"durationMs", r.durationMs},
                               {"ok", r.ok},       {"steps", steps}};
}

Report run(const core::Context& ctx, const std::vector<Step>& plan, const RunOptions& opt) {
    Report report;
    report.runId = opt.runId;
    report.startedAt = isoUtc(std::chrono::system_clock::now());
    const auto start = core::Clock::now();
    const auto within = core::Context::withTimeout(ctx, opt.deadline);

    enum class Phase { waiting, running, done };
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Phase> phase(plan.size(), Phase::waiting);
    std::vector<StepResult> results(plan.size());
    std::map<std::string, size_t> index;
    for (size_t i = 0; i < plan.size(); ++i) {
        index[plan[i].id] = i;
        results[i] = StepResult{plan[i].id, plan[i].group, plan[i].title, Status::skipped, 0, {}, {}};
    }
    std::mutex reportMu;  // onStep one at a time
    auto finish = [&](size_t i, StepResult r) {
        if (opt.onStep) {
            std::lock_guard lk(reportMu);
            opt.onStep(r);
        }
        std::lock_guard lk(mu);
        results[i] = std::move(r);
        phase[i] = Phase::done;
        cv.notify_all();
    };
    // The first waiting step whose prerequisites are done, in plan order; plan.size() when
    // none is ready yet, and skip set when one of its prerequisites did not succeed.
    auto pick = [&](bool& skip) -> std::optional<size_t> {
        bool anyWaiting = false;
        for (size_t i = 0; i < plan.size(); ++i) {
            if (phase[i] != Phase::waiting) continue;
            anyWaiting = true;
            bool ready = true;
            skip = false;
            for (const auto& need : plan[i].needs) {
                auto it = index.find(need);
                if (it == index.end() || it->second >= i) continue;  // left out of the plan, or not earlier
                if (phase[it->second] != Phase::done) {
                    ready = false;
                    break;
                }
                auto s = results[it->second].status;
                if (s == Status::failed || s == Status::skipped) skip = true;
            }
            if (ready) return i;
        }
        if (!anyWaiting) return plan.size();
        return std::nullopt;
    };
    auto worker = [&] {
        for (;;) {
            size_t i = 0;
            bool skip = false;
            {
                std::unique_lock lk(mu);
                std::optional<size_t> next;
                cv.wait(lk, [&] { return (next = pick(skip)).has_value(); });
                if (*next == plan.size()) return;
                i = *next;
                phase[i] = Phase::running;
            }
            const Step& step = plan[i];
            StepResult r{step.id, step.group, step.title, Status::skipped, 0, {}, {}};
            if (skip) {
                r.detail = "Nekontrolováno: předchozí kontrola, na které závisí, neprošla nebo byla vynechána.";
                finish(i, std::move(r));
                continue;
            }
            if (within.done()) {
                r.status = Status::failed;
                r.detail = fmt::format("Na kontrolu nezbyl čas (celá diagnostika má limit {} s).",
                                       opt.deadline.count() / 1000);
                r.advice = "Spusťte diagnostiku znovu; pokud se to opakuje, pošlete zprávu pro podporu.";
                finish(i, std::move(r));
                continue;
            }
            auto begun = core::Clock::now();
            auto stepCtx = core::Context::withTimeout(within, step.limit);
            Outcome out;
            try {
                out = step.run ? step.run(stepCtx) : failed("Kontrola nemá co provést.", "");
            } catch (const std::exception& e) {
                out = failed(fmt::format("Kontrola skončila chybou: {}", e.what()),
                             "Pošlete prosím zprávu pro podporu.");
            }
            // A step cut short by its limit says so, whatever it made of the ended context.
            if (out.status != Status::ok && stepCtx.done() && out.detail.find("limit") == std::string::npos) {
                bool overall = within.done();
                out.detail += fmt::format("{}(časový limit {} s vypršel)", out.detail.empty() ? "" : " ",
                                          overall ? opt.deadline.count() / 1000 : step.limit.count() / 1000);
            }
            r.status = out.status;
            r.detail = std::move(out.detail);
            r.advice = std::move(out.advice);
            r.durationMs = millisSince(begun);
            finish(i, std::move(r));
        }
    };
    size_t n = std::max<size_t>(1, std::min(opt.concurrency, plan.size()));
    std::vector<std::thread> threads;
    for (size_t t = 0; t < n && !plan.empty(); ++t) threads.emplace_back(worker);
    for (auto& t : threads) t.join();

    report.steps = std::move(results);
    report.ok = std::none_of(report.steps.begin(), report.steps.end(),
                             [](const StepResult& s) { return s.status == Status::failed; });
    report.durationMs = millisSince(start);
    return report;
}

std::string formatText(const Report& r) {
    std::string out = fmt::format("Diagnostika {} ({} ms): {}\n", r.startedAt, r.durationMs,
                                  r.ok ? "bez chyb" : "některé kontroly selhaly");
    std::string group;
    for (const auto& s : r.steps) {
        if (s.group != group) {
            group = s.group;
            out += "\n" + group + "\n";
        }
        std::string_view mark = s.status == Status::ok        ? "[ OK ]"
                                : s.status == Status::warning ? "[POZOR]"
                                : s.status == Status::failed  ? "[CHYBA]"
                                                              : "[ -- ]";
        out += fmt::format("  {} {} ({} ms)\n", mark, s.title, s.durationMs);
        if (!s.detail.empty()) out += "         " + s.detail + "\n";
        if (!s.advice.empty()) out += "         Co dělat: " + s.advice + "\n";
    }
    return out;
}

}  // namespace saldex::diag
