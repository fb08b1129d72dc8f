// The small shared pieces in src/support: the percent-encoder for engine paths and
// queries, the one UTF-8 reading of the program, the owner of file descriptors, and the
// clock that tests move by hand.

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "support/clock.h"
#include "support/libcurl.h"
#include "support/percent.h"
#include "support/tasks.h"
#include "support/unique_fd.h"
#include "support/utf8.h"

namespace korvanel {
namespace {

TEST(Support, PercentEncode) {
    struct Case {
        const char* what;
        std::string text;
        std::string encoded;
    };
    const Case cases[] = {
        {"ordinary ids pass unchanged", "ABCD-1234-xyz", "ABCD-1234-xyz"},
        {"unreserved marks kept", "AZaz09-._~", "AZaz09-._~"},
        {"a blank", "Client A", "Client%20A"},
        {"separators cannot add a segment", "Client A/factura 1.pdf", "Client%20A%2Ffactura%201.pdf"},
        {"dot segments stay inside the segment", "a b/../c", "a%20b%2F..%2Fc"},
        {"query and fragment marks", "a+b&c=d?#%", "a%2Bb%26c%3Dd%3F%23%25"},
        {"an escape is encoded as it is", "ab%2Fc", "ab%252Fc"},
        {"UTF-8 byte by byte, upper-case hex", "carpeta-\xC3\xA7", "carpeta-%C3%A7"},
        {"invalid UTF-8 and control bytes", std::string("\xFF\x01\x7F", 3), "%FF%01%7F"},
        {"an embedded NUL", std::string("a\0b", 3), "a%00b"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(percent_encode(c.text), c.encoded) << c.what;
}

// Replacement per maximal subpart: a sequence cut short is one U+FFFD, a byte that can
// start or continue nothing here is one U+FFFD each.
TEST(Support, Utf8RepairAndDecode) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        const char* what;
        std::string bytes;
        std::string repaired;
        std::u32string code_points;
    };
    const Case cases[] = {
        {"ASCII", "plain", "plain", U"plain"},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         U"\u00E9\u20AC\U0001F600"},
        {"empty", "", "", U""},
        {"a byte that starts nothing", "a\xFF" "b", "a" + r + "b", U"a\uFFFDb"},
        {"a lone continuation byte", "a\x80" "b", "a" + r + "b", U"a\uFFFDb"},
        {"a truncated sequence is one replacement", "\xE2\x82", r, U"\uFFFD"},
        {"a truncated sequence before ASCII", "\xF0\x9F\x98" "a", r + "a", U"\uFFFDa"},
        {"overlong two bytes: each byte", "\xC0\xAF", r + r, U"\uFFFD\uFFFD"},
        {"overlong three bytes: each byte", "\xE0\x80\xAF", r + r + r, U"\uFFFD\uFFFD\uFFFD"},
        {"surrogate half: each byte", "\xED\xA0\x80", r + r + r, U"\uFFFD\uFFFD\uFFFD"},
        {"past U+10FFFF: each byte", "\xF4\x90\x80\x80", r + r + r + r, U"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"five-byte lead", "\xF8\x88\x80\x80\x80", r + r + r + r + r, U"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"a good start broken by a new lead", "\xE1\x80\xC3\xA9", r + "\xC3\xA9", U"\uFFFD\u00E9"},
        {"the WHATWG example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + r + r + r + "b" + r + "c" + r + r + "d", U"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
        {"the largest scalar", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", U"\U0010FFFF"},
        {"an embedded NUL", std::string("a\0b", 3), std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8_repair(c.bytes), c.repaired) << c.what;
        EXPECT_EQ(utf8_decode(c.bytes), c.code_points) << c.what;
        EXPECT_EQ(utf8_valid(c.bytes), c.bytes == c.repaired) << c.what;
        EXPECT_TRUE(utf8_valid(utf8_repair(c.bytes))) << c.what;
    }

    std::string out;
    for (char32_t cp : {U'a', U'\u00E9', U'\U0001F600'}) utf8_append(out, cp);
    utf8_append(out, 0xD800);    // a surrogate is no scalar value
    utf8_append(out, 0x110000);  // past the last code point
    EXPECT_EQ(out, "a\xC3\xA9\xF0\x9F\x98\x80" + r + r);
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Every way a descriptor leaves its owner closes it exactly once, or hands it on open.
TEST(Support, UniqueFdClosesOnceAndHandsOver) {
    int raw[2];
    ASSERT_EQ(::pipe2(raw, O_CLOEXEC), 0);
    const int a = raw[0];
    const int b = raw[1];
    {
        UniqueFd first(a);
        EXPECT_TRUE(first.valid());
        UniqueFd second(std::move(first));
        EXPECT_FALSE(first.valid());
        EXPECT_EQ(second.get(), a);
        EXPECT_TRUE(is_open(a));

        UniqueFd third(b);
        third = std::move(second);  // b closed, a taken over
        EXPECT_FALSE(is_open(b));
        EXPECT_EQ(third.get(), a);
        EXPECT_TRUE(is_open(a));
    }
    EXPECT_FALSE(is_open(a));  // closed once at the end of the scope

    ASSERT_EQ(::pipe2(raw, O_CLOEXEC), 0);
    UniqueFd kept(raw[0]);
    const int released = kept.release();
    EXPECT_FALSE(kept.valid());
    kept.reset(raw[1]);
    EXPECT_TRUE(is_open(released)) << "released, not closed";
    kept.reset();
    EXPECT_FALSE(is_open(raw[1]));
    EXPECT_EQ(::close(released), 0);
    EXPECT_FALSE(UniqueFd().valid());
}

// The program loads libcurl itself; a library that cannot serve says which and why.
TEST(Support, LibcurlLoad) {
    struct Case {
        const char* name;
        const char* error;  // empty: loads
    };
    const Case cases[] = {
        {libcurl::library_name, ""},
        {"libkorvanel-absent.so.4", "cannot load libkorvanel-absent.so.4: "},
        {"libz.so.1", "libz.so.1 has no function curl_global_init"},
    };
    for (const Case& c : cases) {
        auto loaded = libcurl::load(c.name);
        if (*c.error == '\0') {
            ASSERT_TRUE(loaded) << loaded.error();
            // The functions are the library's: an address goes in and its host comes out.
            CURLU* url = loaded->url();
            ASSERT_NE(url, nullptr);
            ASSERT_EQ(loaded->url_set(url, CURLUPART_URL, "http://127.0.0.1:8384/rest", 0), CURLUE_OK);
            char* host = nullptr;
            ASSERT_EQ(loaded->url_get(url, CURLUPART_HOST, &host, 0), CURLUE_OK);
            EXPECT_STREQ(host, "127.0.0.1");
            loaded->free(host);
            loaded->url_cleanup(url);
        } else {
            ASSERT_FALSE(loaded) << c.name;
            EXPECT_EQ(loaded.error().rfind(c.error, 0), 0u) << loaded.error();
        }
    }
}

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// The thread count once it reaches `expected`, or as it stands after 10 s: a thread that was
// just joined can still be listed for a moment while the kernel lets go of it.
std::size_t thread_count_settling_at(std::size_t expected) {
    for (int i = 0; i < 1000 && thread_count() != expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return thread_count();
}

// The application's pools are made on the way to the first window: their threads start
// with the first task, or when asked. A pool joined before any task runs none after.
TEST(Support, TaskPoolStartsItsThreadsWithTheFirstTask) {
    const std::size_t before = thread_count();
    TaskPool pool{6};
    EXPECT_EQ(thread_count(), before);

    std::promise<std::thread::id> ran;
    pool.spawn([&ran] { ran.set_value(std::this_thread::get_id()); });
    auto done = ran.get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_NE(done.get(), std::this_thread::get_id());
    EXPECT_GT(thread_count(), before);
    pool.join();

    TaskPool early{2};
    early.start();
    EXPECT_EQ(thread_count_settling_at(before + 2), before + 2);
    early.join();

    TaskPool unused{3};
    unused.join();
    bool ran_after_join = false;
    unused.spawn([&ran_after_join] { ran_after_join = true; });
    EXPECT_EQ(thread_count_settling_at(before), before);
    EXPECT_FALSE(ran_after_join);
}

// A sleeper counts from its wait until an advance reaches its deadline, however late its
// thread then runs on: a test that waits for the task's next wait after a step must not
// find the one that the step just ended. The sleepers that a step would wake are told
// from those that sleep longer.
TEST(Support, ManualClockCountsASleeperUntilItsDeadline) {
    using namespace std::chrono_literals;
    ManualClock clock;
    std::thread near([&] { clock.sleep_for(250ms); });
    std::thread far([&] { clock.sleep_for(60s); });
    EXPECT_TRUE(clock.wait_for_sleepers(2));
    EXPECT_EQ(clock.sleepers_within(250ms), 1u);
    EXPECT_EQ(clock.sleepers_within(249ms), 0u);

    clock.advance(250ms);
    EXPECT_EQ(clock.sleepers(), 1u);
    EXPECT_EQ(clock.sleepers_within(250ms), 0u);
    EXPECT_FALSE(clock.wait_for_sleepers(2, 0ms));
    near.join();
    EXPECT_EQ(clock.sleepers(), 1u);

    clock.advance(1h);
    EXPECT_EQ(clock.sleepers(), 0u);
    far.join();
}

}  // namespace
}  // namespace korvanel
