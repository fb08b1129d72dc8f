// One instance per user: a second start hands its arguments to the running program.

#include <chrono>

#include "desktop/driver.h"
#include "platform/gtk/single_instance.h"

namespace korvanel::desktop_test {
namespace {

using platform::gtk::decode_handover;
using platform::gtk::encode_handover;
using platform::gtk::Handover;

// Viewable needs two things: the program's own report and the X server's map state of the window
// id it reports. The xid falls back to 0 when the state lacks it.
bool viewable(App& app) {
    OrderedJson s = app.state();
    return s.value("viewable", false) && x_map_state(s.value("xid", 0ul)) == "IsViewable";
}

// A hidden first instance whose page has reported ready.
void start_hidden(App& app) {
    app.wait_page();
    ASSERT_EQ(app.call("ui_ready").value("ok", false), true);
    // Settling first lets any show already queued on the loop run, so the mapped check that
    // follows sees its effect. The default of true makes a missing field fail the assertion.
    app.settle();
    ASSERT_FALSE(app.state().value("mapped", true));
}

TEST(DesktopInstance, SecondStartHandsOverExitsAndShowsTheRunningWindow) {
    KORVANEL_REQUIRE_DESKTOP();
    Home home;
    App first(home, Launch{{"--minimized"}});
    start_hidden(first);
    const auto log_before = home.log_lines();

    const auto started = std::chrono::steady_clock::now();
    App second(home, Launch{{}, {}, test_executable(), false});
    // An empty result means the second start was still running after two seconds. A value is its
    // exit status.
    const auto status = second.wait_exit(2s);
    ASSERT_TRUE(status.has_value()) << "the second start is still running after "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started)
                                           .count()
                                    << " ms";
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(second.output(), "") << "the second start wrote something";
    // Comparing the whole log before and after shows that the second start left no start-up trace
    // of its own.
    EXPECT_EQ(home.log_lines(), log_before) << "the second start wrote to the log";

    // The running window is shown asynchronously after the second start has already exited, so
    // this polls instead of checking once.
    ASSERT_TRUE(wait_until([&] { return viewable(first); }));
    EXPECT_TRUE(first.running());
}

TEST(DesktopInstance, SecondStartWithMinimizedChangesNothing) {
    KORVANEL_REQUIRE_DESKTOP();
    Home home;
    App first(home, Launch{{"--minimized"}});
    start_hidden(first);

    struct Case {
        std::vector<std::string> args;
        bool shows;
    };
    // Only the exact argument counts; look-alikes are ordinary manual starts.
    const Case cases[] = {{{"--minimized"}, false}, {{"--Minimized"}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        App second(home, Launch{c.args, {}, test_executable(), false});
        ASSERT_EQ(second.wait_exit(2s), 0);
        // The hand-over is queued on the running loop before the second start ends, and
        // the show it may cause is queued behind it.
        first.settle();
        if (!c.shows) {
            EXPECT_FALSE(first.state().value("mapped", true));
        } else {
            EXPECT_TRUE(wait_until([&] { return viewable(first); }));
        }
    }
}

TEST(DesktopInstance, HandOverMessagesRoundTripAndMalformedOnesAreRefused) {
    // The arguments include an empty text, so the round trip must keep empty arguments and their
    // position as well.
    const Handover original{{"/opt/korvanel-sync", "--minimized", std::string("caf\xc3\xa9 \xff", 7), ""}, "/home/u"};
    const std::string wire = encode_handover(original);
    // The decoder takes only what follows the first four bytes of the encoded form. Every body
    // below is cut the same way.
    auto back = decode_handover(wire.substr(4));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->args, original.args);
    EXPECT_EQ(back->cwd, original.cwd);

    const std::string body = wire.substr(4);
    struct Case {
        const char* name;
        std::string body;
    };
    // Each body must be refused. They are derived from the valid body by cutting, extending or
    // overwriting its first four bytes, plus one all-zero buffer a single byte over
    // max_handover_bytes.
    const Case cases[] = {
        {"empty", ""},
        {"no texts", std::string("\0\0\0\0", 4)},
        {"truncated text", body.substr(0, body.size() - 1)},
        {"trailing bytes", body + "x"},
        {"count beyond the body", std::string("\0\0\xff\xff", 4) + body.substr(4)},
        {"too large", std::string(platform::gtk::max_handover_bytes + 1, '\0')},
    };
    for (const Case& c : cases) EXPECT_FALSE(decode_handover(c.body)) << c.name;
}

}  // namespace
}  // namespace korvanel::desktop_test
