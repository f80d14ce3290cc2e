#pragma once

#include <string>
#include <string_view>

namespace saldex::buildinfo {

// The build's version, else the first 7 characters of the git revision, else "dev".
std::string version();
// The build time, else the commit time, shown as "dd.mm.yyyy hh:mm" in local time
// when it is RFC 3339, otherwise as it is.
std::string buildDate();
// A version-control setting recorded at build time ("vcs.revision", "vcs.time", …), or "".
std::string vcsSetting(std::string_view key);

// The rules behind version() and buildDate(), on given inputs.
std::string versionFrom(std::string_view buildVersion, std::string_view revision);
std::string buildDateFrom(std::string_view buildTime, std::string_view commitTime);

}  // namespace saldex::buildinfo
