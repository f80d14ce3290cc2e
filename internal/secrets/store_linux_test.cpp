#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "secrets/memory_store.h"
#include "secrets/program_store.h"
#include "testutil/eventually.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"

namespace saldex::secrets {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUnreachable = "není dostupné: ";

// Keys unique to this run, so a reused keyring never answers for an earlier one.
std::string uniqueKey(const std::string& base) {
    static const std::string run = std::to_string(std::random_device{}());
    return base + "-" + run;
}

// The built store program, with the agent's own limit.
std::shared_ptr<Store> secretService() { return programStore(SALDEX_SECRET_STORE_PATH, 120s); }

// The schema and attributes under which earlier versions, which linked libsecret themselves,
// kept their items; the items of existing users must still be found.
const SecretSchema kAgentSchema = {
    "cz.saldex.Agent", SECRET_SCHEMA_NONE,
    {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// What a shell command printed.
std::string command(const std::string& line) {
    std::string out;
    FILE* p = popen(line.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

void requireSecretService() {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "needs a Secret Service: run through scripts/test-session.sh";
}

struct StoreKind {
    const char* name;
    std::function<std::shared_ptr<Store>()> make;
};

class StoreContract : public testing::TestWithParam<StoreKind> {
protected:
    void SetUp() override {
        if (std::string(GetParam().name) == "secret_service") requireSecretService();
        store_ = GetParam().make();
    }
    std::shared_ptr<Store> store_;
};

TEST_P(StoreContract, NeverSetIsNotFound) {
    EXPECT_EQ(store_->get(uniqueKey("never")), std::nullopt);
}

TEST_P(StoreContract, SetGetReplaceDelete) {
    const std::string key = uniqueKey("refresh_token");
    ASSERT_TRUE(store_->set(key, "first-value"));
    EXPECT_EQ(store_->get(key), std::optional<std::string>("first-value"));
    ASSERT_TRUE(store_->set(key, "druhá hodnota ✓"));
    EXPECT_EQ(store_->get(key), std::optional<std::string>("druhá hodnota ✓"));
    ASSERT_TRUE(store_->remove(key));
    EXPECT_FALSE(store_->get(key).has_value());
    EXPECT_TRUE(store_->remove(key)) << "deleting a missing entry succeeds";
}

TEST_P(StoreContract, EmptyValueIsStoredAndFound) {
    const std::string key = uniqueKey("empty");
    ASSERT_TRUE(store_->set(key, ""));
    EXPECT_EQ(store_->get(key), std::optional<std::string>(""));
    ASSERT_TRUE(store_->remove(key));
}

TEST_P(StoreContract, KeysAreSeparate) {
    const std::string a = uniqueKey("a"), b = uniqueKey("b");
    ASSERT_TRUE(store_->set(a, "value-a"));
    ASSERT_TRUE(store_->set(b, "value-b"));
    ASSERT_TRUE(store_->remove(a));
    EXPECT_FALSE(store_->get(a).has_value());
    EXPECT_EQ(store_->get(b), std::optional<std::string>("value-b"));
    ASSERT_TRUE(store_->remove(b));
}

// Values that a line-based exchange or a careless escaping would cut or change.
TEST_P(StoreContract, ValuesComeBackByteForByte) {
    std::string long10k;
    for (int i = 0; long10k.size() < 10 * 1024; ++i) long10k += static_cast<char>('a' + i % 26);
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"newlines", "first line\nsecond line\r\nthird\n"},
        {"quotes and escapes", R"({"value":"x"} \" \\ \n ' `)"},
        {"non-ASCII", "Příliš žluťoučký kůň úpěl ďábelské ódy ✓ 🗝"},
        {"10 KiB", long10k + "\nend"},
    };
    for (const auto& [name, value] : cases) {
        SCOPED_TRACE(name);
        const std::string key = uniqueKey(std::string("value-") + name);
        ASSERT_TRUE(store_->set(key, value));
        EXPECT_EQ(store_->get(key), std::optional<std::string>(value));
        ASSERT_TRUE(store_->remove(key));
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreContract,
                         testing::Values(StoreKind{"memory", [] { return std::make_shared<MemoryStore>(); }},
                                         StoreKind{"secret_service", secretService}),
                         [](const auto& info) { return std::string(info.param.name); });

// An item of another application with the same key attribute is never read or removed.
TEST(SecretServiceStore, OtherApplicationsItemsAreUntouched) {
    requireSecretService();
    static const SecretSchema other = {
        "org.example.Other", SECRET_SCHEMA_NONE,
        {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    const std::string key = uniqueKey("shared");
    GError* err = nullptr;
    ASSERT_TRUE(secret_password_store_sync(&other, SECRET_COLLECTION_DEFAULT, "other", "theirs", nullptr, &err,
                                           "application", "OtherApp", "key", key.c_str(), nullptr));
    auto store = secretService();
    EXPECT_FALSE(store->get(key).has_value());
    ASSERT_TRUE(store->set(key, "ours"));
    ASSERT_TRUE(store->remove(key));
    gchar* theirs = secret_password_lookup_sync(&other, nullptr, &err, "application", "OtherApp", "key", key.c_str(),
                                                nullptr);
    ASSERT_NE(theirs, nullptr);
    EXPECT_STREQ(theirs, "theirs");
    secret_password_free(theirs);
    secret_password_clear_sync(&other, nullptr, nullptr, "application", "OtherApp", "key", key.c_str(), nullptr);
}

// What the agent kept while it linked libsecret itself is found through the program, and what
// the program keeps is an item of the same schema, attributes and label.
TEST(SecretServiceStore, ItemsOfTheEarlierInProcessStoreAreShared) {
    requireSecretService();
    const std::string key = uniqueKey("refresh_token-earlier");
    GError* err = nullptr;
    ASSERT_TRUE(secret_password_store_sync(&kAgentSchema, SECRET_COLLECTION_DEFAULT, ("Saldex Agent: " + key).c_str(),
                                           "kept-before", nullptr, &err, "application", "SaldexAgent", "key",
                                           key.c_str(), nullptr));
    auto store = secretService();
    EXPECT_EQ(store->get(key), std::optional<std::string>("kept-before"));

    ASSERT_TRUE(store->set(key, "kept-now"));
    const std::string items = command("secret-tool search --all application SaldexAgent key " + key + " 2>&1");
    EXPECT_EQ(count(items, "\nlabel = "), 1) << "the item is replaced, not added beside:\n" << items;
    EXPECT_THAT(items, testing::HasSubstr("\nlabel = Saldex Agent: " + key + "\n"));
    EXPECT_THAT(items, testing::HasSubstr("\nschema = cz.saldex.Agent\n"));
    gchar* now = secret_password_lookup_sync(&kAgentSchema, nullptr, &err, "application", "SaldexAgent", "key",
                                             key.c_str(), nullptr);
    ASSERT_NE(now, nullptr);
    EXPECT_STREQ(now, "kept-now");
    secret_password_free(now);

    ASSERT_TRUE(store->remove(key));
    gchar* gone = secret_password_lookup_sync(&kAgentSchema, nullptr, &err, "application", "SaldexAgent", "key",
                                              key.c_str(), nullptr);
    EXPECT_EQ(gone, nullptr);
    secret_password_free(gone);
}

TEST(SecretServiceUnreachable, SetFailsGetFindsNothingDeleteSucceeds) {
    // The program talks to the bus its environment names, which leads nowhere here.
    testutil::ScopedEnv env;
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/saldex-test-bus");
    env.set("DISPLAY", std::nullopt);
    auto store = secretService();
    auto r = store->set("refresh_token", "value");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), testing::StartsWith(kUnreachable));
    EXPECT_GT(r.error().text().size(), std::string(kUnreachable).size()) << "the service's own message follows";
    EXPECT_EQ(r.error().text().find("value"), std::string::npos) << "the error shows the secret";
    EXPECT_FALSE(store->get("refresh_token").has_value());
    EXPECT_TRUE(store->remove("refresh_token"));
}

// A store program that cannot be started or gives no usable answer is an unreachable store.
TEST(SecretStoreProgram, MissingOrFailingProgramIsAnUnreachableStore) {
    testutil::TempDir dir;
    struct Case {
        const char* name;
        const char* script;  // nullptr: no program there
        const char* detail;
    };
    const Case cases[] = {
        {"missing", nullptr, "nelze spustit"},
        {"exits without an answer", "exit 3", "skončil s kódem 3"},
        {"killed", "kill -KILL $$", "byl ukončen signálem SIGKILL"},
        {"answers nonsense", "echo nonsense", "odpověděl nesrozumitelně"},
        {"answers a value that is no text", R"(echo '{"value":7}')", "odpověděl nesrozumitelně"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto program = dir / (std::string(c.name) + ".sh");
        if (c.script) {
            std::ofstream(program) << "#!/bin/sh\nhead -n 1 >/dev/null\n" << c.script << "\n";
            std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        }
        auto store = programStore(program, 20s);
        EXPECT_FALSE(store->get("refresh_token").has_value());
        for (auto r : {store->set("refresh_token", "tajné-heslo"), store->remove("refresh_token")}) {
            ASSERT_FALSE(r);
            EXPECT_THAT(r.error().text(), testing::StartsWith(kUnreachable));
            EXPECT_THAT(r.error().text(), testing::HasSubstr(c.detail));
            EXPECT_THAT(r.error().text(), testing::Not(testing::HasSubstr("tajné-heslo")));
        }
    }
}

std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string firstLine(const std::filesystem::path& p) {
    std::string text = readAll(p);
    return text.substr(0, text.find('\n'));
}

// A program that does not answer is killed at the limit with what it started; while it runs,
// the secret is in its input only, never in its command line or environment.
TEST(SecretStoreProgram, SilentProgramIsKilledAtTheLimitAndNeverSeesTheSecretOutsideItsInput) {
    testutil::TempDir dir;
    testutil::ScopedEnv env;
    env.set("SALDEX_TEST_MARK", "present");
    const auto program = dir / "silent.sh";
    std::ofstream(program) << "#!/bin/sh\n"
                           << "head -n 1 >\"$0.request\"\n"
                           << "sleep 60 &\n"
                           << "echo $! >\"$0.sleeper\"\n"
                           << "echo $$ >\"$0.tmp\" && mv \"$0.tmp\" \"$0.pid\"\n"
                           << "wait\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    const std::string secret = "tajne-" + std::to_string(std::random_device{}());

    auto store = programStore(program, 5s);
    core::Result<void> result;
    auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration took{};
    std::thread caller([&] {
        result = store->set("refresh_token", secret);
        took = std::chrono::steady_clock::now() - started;
    });

    const auto pidFile = dir.path() / "silent.sh.pid";
    ASSERT_TRUE(testutil::eventually([&] { return std::filesystem::exists(pidFile); }, 5s)) << "the program never ran";
    const std::string pid = firstLine(pidFile);
    const std::string cmdline = readAll("/proc/" + pid + "/cmdline"), environ = readAll("/proc/" + pid + "/environ");
    EXPECT_THAT(cmdline, testing::HasSubstr("silent.sh")) << "read the program's own command line";
    EXPECT_THAT(environ, testing::HasSubstr("SALDEX_TEST_MARK=present")) << "read the program's own environment";
    EXPECT_THAT(cmdline, testing::Not(testing::HasSubstr(secret)));
    EXPECT_THAT(environ, testing::Not(testing::HasSubstr(secret)));
    EXPECT_THAT(readAll(dir.path() / "silent.sh.request"), testing::HasSubstr(secret)) << "the secret went over stdin";

    caller.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), core::ErrorKind::DeadlineExceeded);
    EXPECT_THAT(result.error().text(), testing::StartsWith(kUnreachable));
    EXPECT_THAT(result.error().text(), testing::HasSubstr("neodpověděl do 5 s"));
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, 30s) << "killed at the limit, not left to its own end";
    EXPECT_EQ(::kill(std::stoi(pid), 0), -1) << "the program is reaped";
    // Its child, left to init, ends with it: gone, or a zombie until init reaps it.
    const std::string sleeper = firstLine(dir.path() / "silent.sh.sleeper");
    EXPECT_TRUE(testutil::eventually([&] {
        const std::string stat = readAll("/proc/" + sleeper + "/stat");
        return stat.empty() || stat.find(") Z ") != std::string::npos;
    }, 5s)) << "what the program started was killed with it";
}

// A request the program cannot read is answered with an error, never taken for another.
TEST(SecretStoreProgram, UnreadableRequestIsRefused) {
    auto out = platform::runCollect(core::Context::background(), SALDEX_SECRET_STORE_PATH, {});
    ASSERT_TRUE(out.error.has_value());
    EXPECT_THAT(out.error->text(), testing::HasSubstr("kódem 2"));
    EXPECT_EQ(out.output, "{\"error\":\"neplatný požadavek\"}\n");
}

}  // namespace
}  // namespace saldex::secrets
