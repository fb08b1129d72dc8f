// The page bridge under load in the real window: several page loops calling at once,
// answers from nothing to a few hundred kilobytes, call and task commands and shell
// services mixed, events arriving meanwhile, and bursts of answers released together
// after a long wait, once while the page keeps calling and once after it went idle.
// Every call must be answered with its own value, and the program must live on.

#include <fmt/format.h>

#include <thread>

#include "core/dispatcher.h"
#include "desktop/driver.h"
#include "shell/access.h"

namespace korvanel::desktop_test {
namespace {

// The page side of the soak: window.soak runs the loops and the held calls and keeps
// count of what came back wrong. The repeated piece matches the test calls' own.
constexpr const char* soak_script = R"JS(
const host = window.__KORVANEL__;
const piece = "a\"\\\u2028\u00e9\u65e5\u{1F642}</script>\n";
const soak = { calls: 0, answered: 0, loopsDone: 0, held: 0, heldDone: 0, ticks: 0, errors: [] };
window.soak = soak;
const fault = (what) => { if (soak.errors.length < 20) soak.errors.push(what); };
host.listen("soak:tick", (event) => {
  if (event.payload.seq !== soak.ticks) fault(`tick ${event.payload.seq} came as ${soak.ticks}`);
  soak.ticks++;
});
// Repeat counts of the piece: 0 B up to 300 KB (the largest now and then only).
const repeats = [0, 1, 4, 40, 160, 0, 2000, 1];
const settle = async (command, args) => {
  soak.calls++;
  try {
    return { ok: true, value: await host.invoke(command, args) };
  } catch (error) {
    return { ok: false, error };
  }
};
const answer = async (loop, i, repeat, extra) => {
  const tag = { loop, i };
  const got = await settle("test:answer", { repeat, tag, ...extra });
  if (!got.ok || got.value.tag.loop !== loop || got.value.tag.i !== i || got.value.text !== piece.repeat(repeat))
    fault(`answer ${loop}/${i} (${repeat}): ${JSON.stringify(got).slice(0, 200)}`);
};
const one = async (loop, i) => {
  switch ((loop + i) % 10) {
    case 0: case 1: case 2: case 3: case 4: {
      const repeat = i % 250 === 0 ? 12000 : repeats[(loop + i) % repeats.length];
      return answer(loop, i, repeat, { thread: i % 2 === 0 });
    }
    case 5: {
      const got = await settle("shell:path_join", { parts: ["/soak", `loop ${loop}`, `${i}.txt`] });
      if (!got.ok || got.value !== `/soak/loop ${loop}/${i}.txt`) fault(`path_join: ${JSON.stringify(got)}`);
      return;
    }
    case 6: {
      const got = await settle("window_visible", {});
      if (!got.ok || typeof got.value !== "boolean") fault(`window_visible: ${JSON.stringify(got)}`);
      return;
    }
    case 7: {
      // A task command, refused on the pool.
      const url = `http://127.0.0.1:9/soak/${loop}/${i}`;
      const got = await settle("shell:http_fetch", { method: "GET", url, headers: [] });
      if (got.ok || got.error !== SCOPE + url) fault(`http_fetch: ${JSON.stringify(got)}`);
      return;
    }
    case 8: {
      const got = await settle("shell:hostname", {});
      if (!got.ok || typeof got.value !== "string" || got.value === "") fault(`hostname: ${JSON.stringify(got)}`);
      return;
    }
    default: {
      const got = await settle("no_such_command", { loop, i });
      if (got.ok || got.error !== NOT_FOUND) fault(`unknown command: ${JSON.stringify(got)}`);
    }
  }
};
soak.loops = (count, calls) => {
  for (let loop = 0; loop < count; loop++)
    (async () => {
      for (let i = 0; i < calls; i++) {
        await one(loop, i);
        soak.answered++;
      }
      soak.loopsDone++;
    })();
};
// Task commands that wait for an engine that never comes, and so answer together
// much later.
soak.slow = (count) => {
  soak.slowDone = 0;
  for (let i = 0; i < count; i++)
    settle("list_folder", { path: `slow/${i}` }).then((got) => {
      const fine = got.ok ? Array.isArray(got.value) : typeof got.error === "string";
      if (!fine) fault(`list_folder: ${JSON.stringify(got)}`);
      soak.slowDone++;
    });
};
// Calls whose answers the host holds until the test releases them together.
// With `followUp`, each answer makes the page call again at once, the way it reacts to
// answers it waited for.
soak.hold = (phase, count, followUp) => {
  for (let i = 0; i < count; i++) {
    soak.held++;
    answer(phase, i, [0, 1, 40, 400][i % 4], { hold: true })
      .then(() => followUp && answer(phase + 10, i, 160, { thread: true }))
      .then(() => soak.heldDone++);
  }
};
)JS";

class DesktopBridgeSoak : public PageTest {
protected:
    OrderedJson soak() { return app().eval("return window.soak"); }
    // Waits for `predicate`, giving up at once when the program has died.
    bool wait_alive(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
        return wait_until([&] { return !app().running() || predicate(); }, timeout) && app().running();
    }
    std::size_t count(const char* op, const char* key) {
        OrderedJson answer = app().request({{"op", op}});
        return answer.is_object() ? answer.value(key, std::size_t{0}) : 0;
    }
    std::size_t held() { return count("held", "held"); }
    void release(std::size_t expected) { EXPECT_EQ(count("release", "released"), expected); }
};

TEST_F(DesktopBridgeSoak, EveryCallIsAnsweredUnderLoadAndAfterLateBursts) {
    constexpr int loops = 6;
    constexpr int calls_per_loop = 10000;
    constexpr int held_busy = 1500;
    constexpr int held_idle = 1000;
    constexpr int calls_after_idle = 2000;
    constexpr int slow = 8;
    std::string script = soak_script;
    script.replace(script.find("NOT_FOUND"), 9, dump_compact(OrderedJson(command_not_found_text("no_such_command"))));
    script.replace(script.find("SCOPE"), 5, dump_compact(OrderedJson(shell::scope_refusal_text(""))));
    app().eval(script + fmt::format("soak.slow({}); soak.loops({}, {}); soak.hold(0, {});", slow, loops,
                                    calls_per_loop, held_busy));
    ASSERT_TRUE(app().running()) << app().output();
    const auto started = std::chrono::steady_clock::now();

    // Events keep arriving while the loops run and the held answers wait.
    struct Ticker {
        std::atomic<bool> on{true};
        std::atomic<int> sent{0};
        std::thread thread;
        ~Ticker() {
            on.store(false);
            if (thread.joinable()) thread.join();
        }
    } ticker;
    ticker.thread = std::thread([&] {
        while (ticker.on.load()) {
            OrderedJson sent =
                app().request({{"op", "emit"}, {"event", "soak:tick"}, {"payload", {{"seq", ticker.sent.load()}}}});
            if (!sent.is_object() || sent.value("ok", false) != true) return;
            ticker.sent.fetch_add(1);
            std::this_thread::sleep_for(20ms);
        }
    });
    ASSERT_TRUE(wait_alive([&] { return held() == std::size_t{held_busy}; }, 60s)) << app().output();
    // The first burst goes out a good while later, with the loops still calling.
    std::this_thread::sleep_for(20s);
    release(held_busy);
    ASSERT_TRUE(wait_alive([&] { return soak()["heldDone"] == held_busy; }, 120s)) << app().output();
    ASSERT_TRUE(wait_alive([&] { return soak()["loopsDone"] == loops; }, 600s)) << app().output();
    ASSERT_TRUE(wait_alive([&] { return soak()["slowDone"] == slow; }, 180s)) << app().output();
    ticker.on.store(false);
    ticker.thread.join();
    EXPECT_TRUE(wait_until([&] { return soak()["ticks"] == ticker.sent.load(); })) << dump_compact(soak());

    // The second burst comes after the page has made no call, and the host has sent it
    // nothing, for longer than WebKit keeps its idle script state; then the page starts
    // calling again, the burst goes out in the middle of that, and the page answers
    // every answer of the burst with a call of its own.
    app().eval(fmt::format("soak.hold(1, {}, true)", held_idle));
    ASSERT_TRUE(wait_alive([&] { return held() == std::size_t{held_idle}; }, 60s)) << app().output();
    std::this_thread::sleep_for(25s);
    app().eval(fmt::format("soak.loops({}, {})", loops, calls_after_idle));
    release(held_idle);
    ASSERT_TRUE(wait_alive([&] { return soak()["heldDone"] == held_busy + held_idle; }, 120s)) << app().output();
    ASSERT_TRUE(wait_alive([&] { return soak()["loopsDone"] == 2 * loops; }, 600s)) << app().output();

    OrderedJson result = soak();
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    const int looped = loops * (calls_per_loop + calls_after_idle);
    const int total = slow + looped + held_busy + 2 * held_idle;
    EXPECT_EQ(result["calls"], total);
    EXPECT_EQ(result["answered"], looped);
    EXPECT_EQ(result["errors"], OrderedJson::array());
    EXPECT_TRUE(app().running()) << app().output();
    std::printf("soak: %d calls and %d events in %lld s\n", total, ticker.sent.load(), static_cast<long long>(seconds));
}

}  // namespace
}  // namespace korvanel::desktop_test
