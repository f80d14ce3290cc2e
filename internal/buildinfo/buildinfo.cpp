#include "buildinfo/buildinfo.h"

#include <cstdint>
#include <ctime>
#include <optional>

#include "vcs_record.h"

#ifndef SALDEX_VERSION
#define SALDEX_VERSION ""
#endif
#ifndef SALDEX_BUILD_TIME
#define SALDEX_BUILD_TIME ""
#endif

namespace saldex::buildinfo {

namespace {

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// RFC 3339: date "T" time [fraction] ("Z" | ±hh:mm); the instant as Unix seconds.
std::optional<int64_t> parseRfc3339(std::string_view s) {
    size_t pos = 0;
    auto digits = [&](size_t n) -> std::optional<int> {
        if (pos + n > s.size()) return std::nullopt;
        int v = 0;
        for (size_t i = 0; i < n; ++i) {
            char c = s[pos + i];
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + (c - '0');
        }
        pos += n;
        return v;
    };
    auto lit = [&](char c) {
        if (pos < s.size() && s[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    };
    auto year = digits(4);
    if (!year || !lit('-')) return std::nullopt;
    auto month = digits(2);
    if (!month || !lit('-')) return std::nullopt;
    auto day = digits(2);
    if (!day || !lit('T')) return std::nullopt;
    auto hour = digits(2);
    if (!hour || !lit(':')) return std::nullopt;
    auto minute = digits(2);
    if (!minute || !lit(':')) return std::nullopt;
    auto second = digits(2);
    if (!second) return std::nullopt;
    if (lit('.')) {
        size_t start = pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        if (pos == start) return std::nullopt;
    }
    static constexpr int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (*month < 1 || *month > 12) return std::nullopt;
    int maxDay = monthDays[*month - 1] + ((*month == 2 && leap(*year)) ? 1 : 0);
    if (*day < 1 || *day > maxDay || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

    int offset = 0;
    if (lit('Z')) {
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        auto oh = digits(2);
        if (!oh || !lit(':')) return std::nullopt;
        auto om = digits(2);
        if (!om || *oh > 23 || *om > 59) return std::nullopt;
        offset = sign * (*oh * 3600 + *om * 60);
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    int64_t days = daysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
    return days * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
}

}  // namespace

std::string versionFrom(std::string_view buildVersion, std::string_view revision) {
    if (!buildVersion.empty()) return std::string(buildVersion);
    if (!revision.empty()) return std::string(revision.size() >= 8 ? revision.substr(0, 7) : revision);
    return "dev";
}

std::string buildDateFrom(std::string_view buildTime, std::string_view commitTime) {
    std::string_view v = buildTime.empty() ? commitTime : buildTime;
    if (v.empty()) return "";
    auto instant = parseRfc3339(v);
    if (!instant) return std::string(v);
    std::time_t t = static_cast<std::time_t>(*instant);
    std::tm local{};
#ifdef _WIN32
    if (localtime_s(&local, &t) != 0) return std::string(v);
#else
    if (localtime_r(&t, &local) == nullptr) return std::string(v);
#endif
    char buf[32];
    size_t n = std::strftime(buf, sizeof buf, "%d.%m.%Y %H:%M", &local);
    return std::string(buf, n);
}

std::string vcsSetting(std::string_view key) {
    auto it = kVcsRecord.find(std::string(key));
    return it == kVcsRecord.end() ? "" : it->second;
}

std::string version() { return versionFrom(SALDEX_VERSION, vcsSetting("vcs.revision")); }

std::string buildDate() { return buildDateFrom(SALDEX_BUILD_TIME, vcsSetting("vcs.time")); }

}  // namespace saldex::buildinfo
