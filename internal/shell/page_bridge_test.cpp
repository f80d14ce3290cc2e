#include <gtest/gtest.h>

#include "shell/page_bridge.h"

namespace {

using saldex::shell::handedOverViewState;
using saldex::shell::handedOverViewStateFromValue;

// A page hands over its view state as JSON text; only an object replaces the one kept before.
TEST(ViewStateHandOver, KeepsOnlyWhatAPageHadToShow) {
    struct Case {
        const char* text;
        std::optional<std::string> kept;
    };
    for (const Case& c : {
             Case{R"({"tab":"pohoda","scroll":120})", R"({"scroll":120,"tab":"pohoda"})"},
             Case{R"({"dialog":{"port":"4444 ž"}})", R"({"dialog":{"port":"4444 ž"}})"},
             Case{"null", std::nullopt},       // a page without saveView
             Case{"[1,2]", std::nullopt},      //
             Case{R"("text")", std::nullopt},  //
             Case{"{not json", std::nullopt},  // cut off or garbled
             Case{"", std::nullopt},
         }) {
        EXPECT_EQ(handedOverViewState(c.text), c.kept) << c.text;
    }
}

// WebView2 answers a script with its value as JSON: the page's text arrives wrapped in a string.
TEST(ViewStateHandOver, UnwrapsAScriptValue) {
    EXPECT_EQ(handedOverViewStateFromValue(R"("{\"tab\":\"settings\"}")"), R"({"tab":"settings"})");
    EXPECT_EQ(handedOverViewStateFromValue(R"("null")"), std::nullopt);
    EXPECT_EQ(handedOverViewStateFromValue("null"), std::nullopt);  // the script failed in the page
    EXPECT_EQ(handedOverViewStateFromValue(R"({"tab":"settings"})"), std::nullopt);
    EXPECT_EQ(handedOverViewStateFromValue(""), std::nullopt);
}

TEST(ViewStateHandOver, RestoringScriptCarriesTheStateAsItWas) {
    EXPECT_EQ(saldex::shell::restoreViewStateScript(R"({"tab":"pohoda"})"), R"(window.__saldexViewState = {"tab":"pohoda"};)");
}

}  // namespace
