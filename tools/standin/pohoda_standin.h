#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace saldex::standin {

// The POHODA side of the fixture:
// {"listing": "ok" | "fail" | "hang" | "junk",
//  "instances": [{"name": "Firma 2024", "ico": "12345678", "year": "2024", "port": 5336,
//                 "running": false, "uris": ["http://localhost:5336/xml"],
//                 "user": "admin", "password": "…", "rights": "full", "errorNote": ""}]}
// An instance counts as running when the fixture says so or its port answers.
// "uris" defaults to the instance's URL; give [] for none.

// The instance list as Pohoda.exe writes it for "/http list:xml FILE": a
// Windows-1250 XML document.
std::string listingDocument(const nlohmann::json& pohoda);

// The fixture that a Pohoda.exe stand-in started as program reads: the file
// named by SALDEX_POHODA_FIXTURE, else "pohoda-standin.json" beside program;
// its "pohoda" member when it has one, else the whole document.
nlohmann::json loadPohodaFixture(const std::filesystem::path& program);

inline constexpr const char* kPohodaFixtureFile = "pohoda-standin.json";

// Makes dir a POHODA installation: dir/Pohoda.exe links to the stand-in
// program, and the fixture lies beside it. Returns the Pohoda.exe path.
std::filesystem::path installPohodaStandin(const std::filesystem::path& program, const std::filesystem::path& dir,
                                           const nlohmann::json& pohoda);

}  // namespace saldex::standin
