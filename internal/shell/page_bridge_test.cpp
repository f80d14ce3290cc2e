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

// The window program turns the agent's JSON lines into the scripts that hand them to the page;
// a line of another shape runs nothing.
TEST(PageScripts, FromTheAgentsLines) {
    struct Case {
        const char* line;
        std::optional<std::string> script;
    };
    for (const Case& c : {
             Case{R"({"id":3,"result":{"ok":true}})", R"(window.__saldexBridge?.resolve(3, {"ok":true}))"},
             Case{R"({"id":4,"result":null})", "window.__saldexBridge?.resolve(4, null)"},
             Case{R"({"id":5,"error":"Služba neodpovídá."})", R"(window.__saldexBridge?.reject(5, "Služba neodpovídá."))"},
             Case{R"({"event":"tunnel:state","payload":{"tunnelId":10}})",
                  R"(window.__saldexBridge?.emit("tunnel:state", {"tunnelId":10}))"},
             Case{R"({"event":"auth:changed"})", R"(window.__saldexBridge?.emit("auth:changed", null))"},
             // A text closing the script's string stays inside it.
             Case{R"({"id":6,"error":"\"); alert(1); (\""})", R"(window.__saldexBridge?.reject(6, "\"); alert(1); (\""))"},
             Case{R"({"id":"7","result":1})", std::nullopt},  // the page's ids are numbers
             Case{R"({"id":8})", std::nullopt},
             Case{R"({"id":9,"error":42})", std::nullopt},
             Case{R"({"event":1,"payload":{}})", std::nullopt},
             Case{R"({"window":"show"})", std::nullopt},
             Case{R"([1,2])", std::nullopt},
         }) {
        EXPECT_EQ(saldex::shell::scriptForLine(nlohmann::json::parse(c.line)), c.script) << c.line;
    }
}

TEST(ViewStateHandOver, RestoringScriptCarriesTheStateAsItWas) {
    EXPECT_EQ(saldex::shell::restoreViewStateScript(R"({"tab":"pohoda"})"), R"(window.__saldexViewState = {"tab":"pohoda"};)");
}

}  // namespace
