/*
 * Checks the embedded front-end against the build directory named by SALDEX_FRONTEND_DIST. The
 * tests follow the page's own references to its script, style sheet and icon, walk the whole
 * table, and probe lookups and type mapping with near misses.
 */
#include "webui/webui.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>

namespace saldex::webui {
namespace {

// Binary mode keeps line endings untouched, so sizes and bytes compare exactly. A file that can't
// be opened reads as an empty string.
std::string fileOnDisk(const std::string& path) {
    std::ifstream in(std::string(SALDEX_FRONTEND_DIST) + "/" + path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The page and the hashed files it names are there, byte for byte as Vite wrote them,
// with the types a browser insists on for module scripts and style sheets.
TEST(WebUi, ThePageAndWhatItLoadsAreEmbeddedWithTheirTypes) {
    auto index = find("index.html");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->mimeType, "text/html; charset=utf-8");
    EXPECT_NE(index->bytes.find("<div id=\"app\"></div>"), std::string_view::npos);

    // The matches in m point into this string, so it has to outlive the loop.
    const std::string page(index->bytes);
    struct Wanted {
        std::regex reference;
        std::string_view type;
    };
    const Wanted wanted[] = {
        {std::regex(R"re(src="\./(assets/index-[^"]+\.js)")re"), "text/javascript; charset=utf-8"},
        {std::regex(R"re(href="\./(assets/index-[^"]+\.css)")re"), "text/css; charset=utf-8"},
        {std::regex(R"re(href="\./(favicon\.png)")re"), "image/png"},
    };
    for (const auto& w : wanted) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(page, m, w.reference)) << page;
        // The capture group leaves out the leading "./", because table paths are relative to dist/
        // and "./index.html" would not be found.
        auto asset = find(m[1].str());
        ASSERT_TRUE(asset) << m[1];
        EXPECT_EQ(asset->mimeType, w.type) << m[1];
        EXPECT_EQ(asset->bytes, fileOnDisk(m[1].str())) << m[1];
    }
    EXPECT_EQ(index->bytes, fileOnDisk("index.html"));
}

// A new kind of file in the build must get its type here, not fall back to a download.
TEST(WebUi, EveryEmbeddedFileHasAKnownType) {
    auto all = paths();
    ASSERT_GE(all.size(), 4u);
    bool font = false;
    for (auto p : all) {
        auto asset = find(p);
        ASSERT_TRUE(asset) << p;
        EXPECT_NE(asset->mimeType, "application/octet-stream") << p;
        EXPECT_EQ(asset->bytes.size(), fileOnDisk(std::string(p)).size()) << p;
        // One woff2 file anywhere in the table is enough.
        font = font || asset->mimeType == "font/woff2";
    }
    EXPECT_TRUE(font) << "the Inter font is served from the program itself";
}

// Lookup does no normalising: slashes, dot segments, directories, prefixes and other letter case
// all miss.
TEST(WebUi, UnknownPathsAreNotFound) {
    for (const char* p : {"", "/", "/index.html", "./index.html", "../index.html", "index.htm", "index.html/",
                          "assets", "assets/", "nope.js", "INDEX.HTML"}) {
        EXPECT_FALSE(find(p)) << p;
    }
}

// Only the last extension counts, so a source map is not taken for a script.
TEST(WebUi, TypesFollowTheExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"a/b.html", "text/html; charset=utf-8"},  {"x.js", "text/javascript; charset=utf-8"},
        {"x.css", "text/css; charset=utf-8"},      {"logo.svg", "image/svg+xml"},
        {"f.woff2", "font/woff2"},                 {"f.woff", "font/woff"},
        {"x.js.map", "application/octet-stream"}, {"noextension", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(mimeTypeFor(path), type) << path;
}

}  // namespace
}  // namespace saldex::webui
