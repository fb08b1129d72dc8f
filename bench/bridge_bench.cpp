// Round trips through the page bridge of the real program (test build, real window,
// real WebKit): latency of one call by answer size, calls per second with several page
// loops calling at once, and the program's memory left behind per answer and per event.
//
//   tests/harness/session.sh bridge_bench [calls per size]
//
// The page calls "test:answer" (answered by the test control channel with a text of the
// asked size) and "window_visible" (a program command); times are taken in the page, from
// invoke to the settled promise.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/driver.h"

namespace {

using korvanel::OrderedJson;
using namespace korvanel::desktop_test;

constexpr const char* latency_script = R"JS(
const host = window.__KORVANEL__;
const times = [];
const begin = performance.now();
for (let i = 0; i < {calls}; i++) {
  const start = performance.now();
  const value = await host.invoke("test:answer", { repeat: {repeat}, thread: true });
  times.push(performance.now() - start);
  if (value.text.length === 0 && {repeat} > 0) throw "empty answer";
}
const mean = (performance.now() - begin) / times.length;
times.sort((a, b) => a - b);
const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
return { mean, p95: at(0.95), max: times[times.length - 1] };
)JS";

constexpr const char* throughput_script = R"JS(
const host = window.__KORVANEL__;
const start = performance.now();
await Promise.all(Array.from({ length: {loops} }, async () => {
  for (let i = 0; i < {calls}; i++) await host.invoke({command}, {args});
}));
return { seconds: (performance.now() - start) / 1000 };
)JS";

// The script with each "{name}" replaced by its value.
std::string fill(std::string script, const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [name, value] : values)
        for (auto at = script.find("{" + name + "}"); at != std::string::npos; at = script.find("{" + name + "}"))
            script.replace(at, name.size() + 2, value);
    return script;
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (auto why = missing_session(); !why.empty()) {
        std::fprintf(stderr, "bridge_bench: %s\n", why.c_str());
        return 1;
    }
    const int calls = argc > 1 ? std::max(10, std::atoi(argv[1])) : 400;
    Home home;
    App app(home, Launch{{"--minimized"}});
    app.wait_page();

    // The piece that "test:answer" repeats is 25 bytes of UTF-8.
    std::printf("latency by answer size (%d sequential calls each, answered from another thread)\n", calls);
    // The page's clock is coarse (whole milliseconds): the mean comes from the time of
    // the whole series.
    std::printf("%12s %10s %10s %10s\n", "answer", "mean ms", "p95 ms", "max ms");
    for (int repeat : {0, 4, 40, 400, 4000, 12000}) {
        const int n = repeat >= 4000 ? std::max(10, calls / 10) : calls;
        OrderedJson r =
            app.eval(fill(latency_script, {{"calls", std::to_string(n)}, {"repeat", std::to_string(repeat)}}));
        std::printf("%10d B %10.3f %10.3f %10.3f\n", repeat * 25, r.value("mean", 0.0), r.value("p95", 0.0),
                    r.value("max", 0.0));
    }

    std::printf("\nthroughput (page loops calling at once)\n");
    std::printf("%-28s %6s %8s %12s\n", "command", "loops", "calls", "calls/s");
    struct Load {
        const char* command;
        const char* args;
        int loops;
    };
    const Load loads[] = {
        {"\"window_visible\"", "{}", 1},
        {"\"window_visible\"", "{}", 6},
        {"\"test:answer\"", "{ repeat: 4, thread: true }", 6},
        {"\"test:answer\"", "{ repeat: 160, thread: true }", 6},
    };
    for (const Load& load : loads) {
        const int per_loop = calls * 5 / load.loops;
        OrderedJson r = app.eval(fill(throughput_script, {{"loops", std::to_string(load.loops)},
                                                           {"calls", std::to_string(per_loop)},
                                                           {"command", load.command},
                                                           {"args", load.args}}));
        const double seconds = r.value("seconds", 0.0);
        const int total = per_loop * load.loops;
        std::printf("%-28s %6d %8d %12.0f\n", (std::string(load.command) + " " + load.args).c_str(), load.loops, total,
                    seconds > 0 ? total / seconds : 0.0);
    }
    // What stays in the program's memory (RssAnon) per answer and per event, measured
    // after a warm-up round of the same kind.
    std::printf("\nmemory left per call (program RssAnon after the calls, warm-up round first)\n");
    std::printf("%-24s %8s %12s %12s %14s\n", "kind", "calls", "sent KiB", "grown KiB", "KiB per call");
    app.eval(R"JS(window.benchEvents = 0;
        window.__KORVANEL__.listen("bench:memory", () => window.benchEvents++); return null)JS");
    int events_sent = 0;
    // A few answers per script: the control channel gives up on a script after a minute.
    auto answers = [&](int n, int repeat) {
        for (int done = 0; done < n; done += 20)
            app.eval(fill(R"JS(for (let i = 0; i < {n}; i++)
                  await window.__KORVANEL__.invoke("test:answer", { repeat: {repeat} });
                return null;)JS",
                          {{"n", std::to_string(std::min(20, n - done))}, {"repeat", std::to_string(repeat)}}));
    };
    struct Kind {
        const char* name;
        int calls;
        std::size_t kib_each;
        std::function<void(int)> run;
    };
    const Kind kinds[] = {
        {"answer of 1 MB", std::max(10, calls / 2), 1000,
         [&](int n) { answers(n, 40000); }},
        {"answer of 64 kB", calls * 5, 64,
         [&](int n) { answers(n, 2560); }},
        {"event of 20 kB", calls * 5, 20,
         [&](int n) {
             const OrderedJson payload = std::string(20000, 'e');
             for (int i = 0; i < n; ++i) app.request({{"op", "emit"}, {"event", "bench:memory"}, {"payload", payload}});
             events_sent += n;
             wait_until([&] { return app.eval("return window.benchEvents") == events_sent; }, std::chrono::minutes(5));
         }},
    };
    for (const Kind& kind : kinds) {
        kind.run(std::max(1, kind.calls / 10));
        app.settle();
        const std::size_t before = app.anon_kib();
        kind.run(kind.calls);
        app.settle();
        const std::size_t after = app.anon_kib();
        const double grown = static_cast<double>(after) - static_cast<double>(before);
        std::printf("%-24s %8d %12zu %12.0f %14.2f\n", kind.name, kind.calls, kind.kib_each * kind.calls, grown,
                    grown / kind.calls);
    }
    return app.running() ? 0 : 1;
}
