// The session-token store: keychain item, process cache, failure texts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/tokens.h"
#include "common/started_app.h"
#include "tokens/tokens.h"

namespace korvanel {
namespace {

using platform::fake::FakeKeychain;
using platform::fake::FakePlatform;
using Op = FakeKeychain::Op;

// The Store tests expect the token item under this service and account; the TokenService test
// shows that tokens::service() starts out as this same identifier.
const std::string service = "com.korvanel.sync";
const std::string account = "session-tokens";

// Each test gets its own cache; the command table uses the process-wide one.
struct Store : ::testing::Test {
    // keychain is a reference into fake, so fake must be declared before it, because members are
    // initialised in declaration order.
    FakePlatform fake;
    FakeKeychain& keychain = fake.fake_keychain();
    // cache.cache.loaded tells whether a read or a write has already filled this cache; the tests
    // check it to see when the keychain will be read again.
    tokens::GuardedCache cache;

    // These wrappers hand the fixture's own keychain and cache to the command functions, so no
    // test touches the process-wide cache.
    Result<std::optional<std::string>> load() { return commands::tokens_load(keychain, cache); }
    Status save(const std::string& text) { return commands::tokens_save(keychain, text, cache); }
    Status clear() { return commands::tokens_clear(keychain, cache); }
};

TEST_F(Store, LoadWithoutItemAnswersNoneOnceFromTheKeychainThenFromMemory) {
    auto first = load();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, std::nullopt);
    EXPECT_TRUE(cache.cache.loaded);
    keychain.put(service, account, "written by another program");
    auto second = load();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, std::nullopt);
    EXPECT_EQ(keychain.count(Op::Get), 1);
}

// The stored text has an escape, a trailing newline and a space, and it comes back byte for byte,
// so load neither parses nor trims it.
TEST_F(Store, LoadReadsAnExistingItemUnchanged) {
    const std::string text = "{\"access\":\"a\\u00e9\",\"refresh\":\"r\"}\n ";
    keychain.put(service, account, text);
    auto loaded = load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, text);
}

// Each save writes through to the keychain and replaces the cached text, so the load after two
// saves answers the second text with zero Get calls.
TEST_F(Store, SaveThenLoadAnswersTheSavedTextWithoutReading) {
    ASSERT_TRUE(save("{\"t\":1}"));
    EXPECT_EQ(keychain.stored(service, account), "{\"t\":1}");
    ASSERT_TRUE(save("{\"t\":2}"));
    EXPECT_EQ(keychain.stored(service, account), "{\"t\":2}");
    auto loaded = load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, "{\"t\":2}");
    EXPECT_EQ(keychain.count(Op::Get), 0);
}

// Clearing a missing item succeeds and leaves the cache loaded as empty, so the next load reads
// nothing. A save followed by a clear then removes the stored item.
TEST_F(Store, ClearWithoutItemSucceedsAndLoadAnswersNoneWithoutReading) {
    ASSERT_TRUE(clear());
    auto loaded = load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, std::nullopt);
    EXPECT_EQ(keychain.count(Op::Get), 0);
    ASSERT_TRUE(save("x"));
    ASSERT_TRUE(clear());
    EXPECT_EQ(keychain.stored(service, account), std::nullopt);
}

// A failed Get is reported as "load tokens: <reason>" and leaves loaded false. The next load
// therefore reads again, which gives two Gets in total.
TEST_F(Store, AFailedReadIsReportedAndTheNextLoadReadsAgain) {
    keychain.put(service, account, "tokens");
    keychain.fail(Op::Get, "no session bus");
    auto failed = load();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "load tokens: no session bus");
    EXPECT_FALSE(cache.cache.loaded);

    // Passing std::nullopt to fail switches off the injected Get failure.
    keychain.fail(Op::Get, std::nullopt);
    auto loaded = load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, "tokens");
    EXPECT_EQ(keychain.count(Op::Get), 2);
}

// The failed Set leaves the cached "old" in place, and load answers it from memory rather than the
// unchanged keychain.
TEST_F(Store, AFailedSaveLeavesTheCacheAsItWas) {
    ASSERT_TRUE(save("old"));
    keychain.fail(Op::Set, "locked");
    auto failed = save("new");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "save tokens: locked");
    EXPECT_EQ(*load(), std::optional<std::string>("old"));
}

TEST_F(Store, AFailedDeletionIsReportedButEmptiesTheCache) {
    keychain.put(service, account, "tokens");
    ASSERT_EQ(*load(), std::optional<std::string>("tokens"));
    keychain.fail(Op::Remove, "denied");
    auto failed = clear();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "clear tokens: denied");
    EXPECT_EQ(keychain.stored(service, account), "tokens");
    EXPECT_EQ(*load(), std::nullopt);
    EXPECT_EQ(keychain.count(Op::Get), 1);
}

// Opening the entry comes before every operation, so all three fail with the same text. No Get,
// Set or Remove runs and the cache stays unloaded; once Open works again, load reads the item.
TEST_F(Store, AnItemThatCannotBeOpenedFailsEveryOperationAndChangesNoCache) {
    keychain.put(service, account, "tokens");
    keychain.fail(Op::Open, "collection locked");
    const std::string expected = "open keychain entry: collection locked";
    EXPECT_EQ(load().error(), expected);
    EXPECT_EQ(save("new").error(), expected);
    EXPECT_EQ(clear().error(), expected);
    EXPECT_FALSE(cache.cache.loaded);
    EXPECT_EQ(keychain.count(Op::Get) + keychain.count(Op::Set) + keychain.count(Op::Remove), 0);

    keychain.fail(Op::Open, std::nullopt);
    EXPECT_EQ(*load(), std::optional<std::string>("tokens"));
}

// Only the first init takes effect and the second is ignored. tokens_save then writes under that
// first service name with the usual account.
TEST(TokenService, DefaultsToTheIdentifierAndIsSetOnce) {
    EXPECT_EQ(tokens::service(), "com.korvanel.sync");
    tokens::init("com.korvanel.sync.first");
    tokens::init("com.korvanel.sync.second");
    EXPECT_EQ(tokens::service(), "com.korvanel.sync.first");
    FakePlatform fake;
    tokens::GuardedCache cache;
    ASSERT_TRUE(commands::tokens_save(fake.fake_keychain(), "t", cache));
    EXPECT_EQ(fake.fake_keychain().stored("com.korvanel.sync.first", account), "t");
}

// Through the page's command calls, a load with no item gives null, and a save puts the exact text
// in the keychain, which load then returns. A non-string "json" argument is rejected.
TEST(TokenCommands, RoundTripThroughThePageAndNeverLogTheText) {
    test::StartedApp started;
    ASSERT_TRUE(started.ready());
    auto& fake = started.fake();
    const std::string secret = "{\"access\":\"eyJ-SECRET-ACCESS\",\"refresh\":\"SECRET-REFRESH\"}";

    // call invokes a command, waits for its reply and returns it; args default to an empty JSON
    // object.
    auto call = [&](const char* command, Json args = Json::object()) {
        auto reply = fake.invoke(command, std::move(args));
        EXPECT_TRUE(reply->wait());
        return reply;
    };
    EXPECT_TRUE(call("tokens_load")->value().is_null());
    EXPECT_TRUE(call("tokens_save", {{"json", secret}})->ok());
    EXPECT_EQ(fake.fake_keychain().stored(std::string(tokens::service()), account), secret);
    EXPECT_EQ(call("tokens_load")->value(), secret);
    // A wrong argument's message must not carry the text either.
    EXPECT_FALSE(call("tokens_save", {{"json", Json::array({secret})}})->ok());

    // As in the Store test, a failed Remove still empties the cache, so the following tokens_load
    // answers null.
    fake.fake_keychain().fail(Op::Remove, "denied");
    auto cleared = call("tokens_clear");
    EXPECT_EQ(cleared->error(), "clear tokens: denied");
    EXPECT_TRUE(call("tokens_load")->value().is_null());
    fake.fake_keychain().fail(Op::Set, "locked");
    EXPECT_EQ(call("tokens_save", {{"json", secret}})->error(), "save tokens: locked");

    // "SECRET" occurs in both token fields, so any recorded call text or log line that contains
    // the saved text, or an error message quoting it, would fail here.
    for (const std::string& text : fake.call_texts()) {
        EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("SECRET"))) << text;
    }
    EXPECT_THAT(test::read_file(started.home().log_file()), ::testing::Not(::testing::HasSubstr("SECRET")));
}

}  // namespace
}  // namespace korvanel
