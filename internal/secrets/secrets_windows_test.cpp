/*
 * Exercises the system store against the real Credential Manager of the user running the tests.
 * Values go in through the store and are checked twice, once through its own get and once by
 * reading the raw credential, so that an error made the same way in writing and reading would
 * still show. The tests share a few fixed keys, which the fixture removes before and after each
 * one.
 */
#include <windows.h>
#include <wincred.h>

#include <gtest/gtest.h>

#include "platform/utf16_windows.h"
#include "secrets/system_store.h"

namespace saldex::secrets {
namespace {

// The credential as the Credential Manager keeps it, read past the store.
struct RawCredential {
    bool found = false;
    DWORD type = 0, persist = 0;
    std::string blob;
    bool userNameEmpty = false;
};

// Returns the defaults, with found false, when the credential cannot be read. The fields are
// copied out before CredFree, so the result stays valid on its own.
RawCredential readRaw(const std::wstring& target) {
    RawCredential out;
    PCREDENTIALW cred = nullptr;
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred)) return out;
    out.found = true;
    out.type = cred->Type;
    out.persist = cred->Persist;
    out.blob.assign(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
    // A missing user name may come back as a null pointer or as an empty string; both count as
    // empty.
    out.userNameEmpty = cred->UserName == nullptr || *cred->UserName == 0;
    CredFree(cred);
    return out;
}

// Clears the keys on both sides of a test: before, so leftovers of an interrupted run cannot
// affect it, and after, so nothing stays in the user's credentials. A test that uses a new key
// must add it to the list in clear().
class CredentialStore : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    void clear() {
        // A failed removal shows in the test that finds the entry still there.
        for (const char* key : {"refresh_token", "other", "velký"}) (void)store->remove(key);
    }
    std::shared_ptr<Store> store = systemStore();
};

TEST_F(CredentialStore, RoundTripsTheValueAsItsUtf8Bytes) {
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"ascii", "eyJhbGciOi.refresh"},
        {"czech", "Příliš žluťoučký kůň úpěl ďábelské ódy"},
        {"binary-ish", std::string("a\0b\xff", 4)},
    };
    // The cases reuse one key, so each after the first also replaces the previous value. The last
    // one holds a zero byte and 0xFF, which is not valid UTF-8, and so shows that bytes are stored
    // unconverted and not cut at the zero.
    for (const auto& [name, value] : cases) {
        ASSERT_TRUE(store->set("refresh_token", value)) << name;
        // For the empty case this demands a present but empty string, which is different from
        // nullopt for a missing entry.
        EXPECT_EQ(store->get("refresh_token"), std::optional<std::string>(value)) << name;
        auto raw = readRaw(L"SaldexAgent:refresh_token");
        ASSERT_TRUE(raw.found) << name;
        EXPECT_EQ(raw.blob, value) << name;
        EXPECT_EQ(raw.type, static_cast<DWORD>(CRED_TYPE_GENERIC));
        EXPECT_EQ(raw.persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
        EXPECT_TRUE(raw.userNameEmpty);
    }
}

TEST_F(CredentialStore, MissingReplacedAndDeleted) {
    EXPECT_EQ(store->get("refresh_token"), std::nullopt);
    EXPECT_TRUE(store->remove("refresh_token"));  // never set: success
    ASSERT_TRUE(store->set("refresh_token", "first"));
    ASSERT_TRUE(store->set("refresh_token", "second"));
    EXPECT_EQ(store->get("refresh_token"), std::optional<std::string>("second"));
    EXPECT_TRUE(store->remove("refresh_token"));
    EXPECT_EQ(store->get("refresh_token"), std::nullopt);
    EXPECT_FALSE(readRaw(L"SaldexAgent:refresh_token").found);
}

TEST_F(CredentialStore, KeysAreSeparateAndForeignCredentialsUntouched) {
    // A credential of another program whose name only looks alike.
    CREDENTIALW foreign{};
    std::wstring foreignName = L"SaldexAgentX:refresh_token";
    foreign.Type = CRED_TYPE_GENERIC;
    foreign.TargetName = foreignName.data();
    foreign.Persist = CRED_PERSIST_LOCAL_MACHINE;
    ASSERT_TRUE(CredWriteW(&foreign, 0));

    ASSERT_TRUE(store->set("refresh_token", "a"));
    ASSERT_TRUE(store->set("other", "b"));
    ASSERT_TRUE(store->set("velký", "c"));
    // Reading by the widened name proves that the non-ASCII key reaches the Credential Manager as
    // proper UTF-16.
    EXPECT_EQ(readRaw(platform::widen("SaldexAgent:velký")).blob, "c");
    EXPECT_TRUE(store->remove("refresh_token"));
    EXPECT_FALSE(store->get("refresh_token").has_value());
    EXPECT_EQ(store->get("other"), std::optional<std::string>("b"));
    EXPECT_EQ(store->get("velký"), std::optional<std::string>("c"));
    EXPECT_TRUE(readRaw(foreignName).found);
    // The fixture clears only entries made through the store, so this one is deleted by hand.
    CredDeleteW(foreignName.c_str(), CRED_TYPE_GENERIC, 0);
}

TEST_F(CredentialStore, ValueOverTheBlobLimitIsRefusedAndNothingWritten) {
    constexpr size_t kLimit = 2560;  // the Credential Manager's since Windows Vista
    // A value stored beforehand shows that the refused write leaves the old entry as it was,
    // neither truncated nor removed.
    ASSERT_TRUE(store->set("refresh_token", "kept"));
    // One byte over, 2561, is the smallest size that must be refused.
    auto r = store->set("refresh_token", std::string(kLimit + 1, 'x'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Tajný údaj „refresh_token\" je delší než 2560 bajtů, které Správce pověření uloží");
    EXPECT_EQ(store->get("refresh_token"), std::optional<std::string>("kept"));
    // The limit itself still fits.
    std::string atLimit(kLimit, 'y');
    ASSERT_TRUE(store->set("refresh_token", atLimit));
    EXPECT_EQ(store->get("refresh_token"), std::optional<std::string>(atLimit));
}

}  // namespace
}  // namespace saldex::secrets
