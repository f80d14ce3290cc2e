#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "secrets/memory_store.h"
#include "secrets/system_store.h"


namespace saldex::secrets {
namespace {

// Keys unique to this run, so a reused keyring never answers for an earlier one.
std::string uniqueKey(const std::string& base) {
    static const std::string run = std::to_string(std::random_device{}());
    return base + "-" + run;
}

struct StoreKind {
    const char* name;
    std::function<std::shared_ptr<Store>()> make;
};

class StoreContract : public testing::TestWithParam<StoreKind> {
protected:
    void SetUp() override {
        if (std::string(GetParam().name) == "secret_service") {
            ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
                << "needs a Secret Service: run through scripts/test-session.sh";
        }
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

INSTANTIATE_TEST_SUITE_P(Stores, StoreContract,
                         testing::Values(StoreKind{"memory", [] { return std::make_shared<MemoryStore>(); }},
                                         StoreKind{"secret_service", [] { return systemStore(); }}),
                         [](const auto& info) { return std::string(info.param.name); });

// An item of another application with the same key attribute is never read or removed.
TEST(SecretServiceStore, OtherApplicationsItemsAreUntouched) {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through scripts/test-session.sh";
    static const SecretSchema other = {
        "org.example.Other", SECRET_SCHEMA_NONE,
        {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    const std::string key = uniqueKey("shared");
    GError* err = nullptr;
    ASSERT_TRUE(secret_password_store_sync(&other, SECRET_COLLECTION_DEFAULT, "other", "theirs", nullptr, &err,
                                           "application", "OtherApp", "key", key.c_str(), nullptr));
    auto store = systemStore();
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

TEST(SecretServiceUnreachable, SetFailsGetFindsNothingDeleteSucceeds) {
    // GDBus keeps its session bus for the process, so the check runs in a freshly started one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/saldex-test-bus", 1);
            unsetenv("DISPLAY");
            auto store = systemStore();
            auto r = store->set("refresh_token", "value");
            std::string fault;
            if (r) fault = "Set succeeded";
            else if (r.error().text().empty()) fault = "Set failed without a text";
            else if (r.error().text().find("value") != std::string::npos) fault = "the error shows the secret";
            else if (store->get("refresh_token").has_value()) fault = "Get found a value";
            else if (!store->remove("refresh_token")) fault = "Delete failed";
            std::fputs(fault.c_str(), stderr);
            std::_Exit(fault.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace saldex::secrets
