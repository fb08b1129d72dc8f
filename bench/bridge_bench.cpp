// Round trips through the page bridge of the real program (test build, real window,
// real WebKit): latency of one call by answer size, and calls per second with several
// page loops calling at once.
//
//   tests/harness/session.sh bridge_bench [calls per size]
//
// The page calls "test:answer" (answered by the test control channel with a text of the
// asked size) and "window_visible" (a program command); times are taken in the page, from
// invoke to the settled promise.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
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
    return app.running() ? 0 : 1;
}
