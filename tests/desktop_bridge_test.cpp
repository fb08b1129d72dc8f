// The page bridge in the real web view: how calls are answered, how events arrive, and
// what the view refuses to load.

#include <brotli/encode.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "core/dispatcher.h"
#include "desktop/driver.h"
#include "platform/gtk/page_view.h"

namespace korvanel::desktop_test {
namespace {

namespace fs = std::filesystem;

// The web processes of the program: its descendants that WebKit started for pages.
std::set<pid_t> web_processes(pid_t root) {
    std::map<pid_t, pid_t> parents;
    std::map<pid_t, std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end while it is read.
        std::string stat;
        if (FILE* file = std::fopen((entry.path() / "stat").c_str(), "r")) {
            char buffer[1024];
            stat.assign(buffer, std::fread(buffer, 1, sizeof buffer, file));
            std::fclose(file);
        }
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (state == 'Z') continue;
        const pid_t pid = std::stoi(name);
        parents[pid] = parent;
        names[pid] = stat.substr(open + 1, close - open - 1);
    }
    std::set<pid_t> found;
    for (const auto& [pid, name] : names) {
        if (name.rfind("WebKitWebProces", 0) != 0) continue;
        for (pid_t up = parents[pid]; up > 1; up = parents.count(up) ? parents[up] : 0)
            if (up == root) {
                found.insert(pid);
                break;
            }
    }
    return found;
}

using DesktopBridge = PageTest;

TEST_F(DesktopBridge, FailedCallsRejectWithThePlainTextOfTheFailure) {
    struct Case {
        const char* command;
        OrderedJson args;
        std::string error;
    };
    const Case cases[] = {
        {"no_such_command", OrderedJson::object(), command_not_found_text("no_such_command")},
        {"UI_READY", OrderedJson::object(), command_not_found_text("UI_READY")},
        {"ui_log", {{"level", "info"}}, missing_arg_text("ui_log", "message")},
        {"shell:no_such_service", OrderedJson::object(), "Command shell:no_such_service not allowed by ACL"},
    };
    for (const Case& c : cases) {
        OrderedJson answer = app().call(c.command, c.args);
        EXPECT_EQ(answer["ok"], false) << c.command;
        EXPECT_EQ(answer["error"], c.error) << c.command;
        EXPECT_EQ(answer["type"], "string") << c.command;
        EXPECT_EQ(answer["isError"], false) << c.command;
    }
    EXPECT_EQ(app().call("window_visible"), (OrderedJson{{"ok", true}, {"value", false}}));
}

TEST_F(DesktopBridge, EventPayloadsArriveAsData) {
    OrderedJson payload;
    payload["text"] = "quote \" apostrophe ' backslash \\ </script><script>window.hacked=1</script> \u2028 \u2029 end";
    payload["nested"] = OrderedJson::array({nullptr, true, 1.5, "ç日本🙂", OrderedJson::object()});
    payload["${x}"] = "`${window.hacked = 2}`";
    ASSERT_EQ(app().request({{"op", "emit"}, {"event", "test:echo"}, {"payload", payload}})["ok"], true);
    ASSERT_EQ(app().request({{"op", "emit"}, {"event", "test:echo"}, {"payload", "</script>\u2028"}})["ok"], true);
    ASSERT_TRUE(wait_until([&] { return app().eval("return window.testPage.received.length") == 2; }));
    OrderedJson received = app().eval("return window.testPage.received");
    EXPECT_EQ(received[0], (OrderedJson{{"event", "test:echo"}, {"payload", payload}}));
    EXPECT_EQ(received[1]["payload"], "</script>\u2028");
    EXPECT_EQ(app().eval("return typeof window.hacked"), "undefined");
    // Events for other names reach nobody here, and the bridge cannot be replaced by the page.
    EXPECT_EQ(app().eval("window.__KORVANEL__ = null; try { window.__KORVANEL__.emit = null } catch (e) {}"
                         " return typeof window.__KORVANEL__.emit"),
              "function");
}

// A hidden page draws nothing: what only says what to show waits (the last overview, one
// tree change) and reaches the page when the window shows, before the show's own event;
// every other event, and everything while shown, goes through at once.
TEST_F(DesktopBridge, SyncEventsWaitWhileTheWindowIsHiddenAndArriveWhenItShows) {
    ASSERT_EQ(app().call("ui_ready")["ok"], true);
    app().eval(
        "window.testPage.sync = [];"
        "for (const name of ['sync:overview', 'sync:changed', 'window:visibility'])"
        "  await window.__KORVANEL__.listen(name, (event) => window.testPage.sync.push(event));"
        "return null");
    auto emit = [&](const char* event, const OrderedJson& payload) {
        ASSERT_EQ(app().request({{"op", "emit"}, {"event", event}, {"payload", payload}})["ok"], true) << event;
    };
    emit("sync:overview", {{"n", 1}});
    emit("sync:changed", nullptr);
    emit("sync:overview", {{"n", 2}});
    emit("sync:changed", nullptr);
    emit("test:echo", "not held");
    ASSERT_TRUE(wait_until([&] { return app().eval("return window.testPage.received.length") == 1; }));
    app().settle();
    EXPECT_EQ(app().eval("return window.testPage.sync"), OrderedJson::array());

    TrayClient tray(app().pid());
    ASSERT_TRUE(tray.found());
    tray.click(tray.id_of("Obre Korvanel Sync"));
    ASSERT_TRUE(wait_until([&] { return app().eval("return window.testPage.sync.length") == 3; }));
    const OrderedJson on_show = OrderedJson::array({
        {{"event", "sync:overview"}, {"payload", {{"n", 2}}}},
        {{"event", "sync:changed"}, {"payload", nullptr}},
        {{"event", "window:visibility"}, {"payload", true}},
    });
    EXPECT_EQ(app().eval("return window.testPage.sync"), on_show);

    emit("sync:overview", {{"n", 3}});
    ASSERT_TRUE(wait_until([&] { return app().eval("return window.testPage.sync.length") == 4; }));
    EXPECT_EQ(app().eval("return window.testPage.sync[3].payload"), (OrderedJson{{"n", 3}}));
}

TEST_F(DesktopBridge, DeeplyNestedArgumentsAreRefusedAndTheProgramLivesOn) {
    // Calls whose arguments nest `depth` arrays deep, as deep as the page itself can
    // write them.
    struct Case {
        int depth;
        bool answered;
    };
    const Case cases[] = {{60, true}, {65, false}, {1000, false}, {5000, false}};
    for (const Case& c : cases) {
        OrderedJson answer = app().eval(fmt::format(R"JS(
            let args = [];
            for (let i = 1; i < {}; i++) args = [args];
            return await window.testPage.call("window_visible", args);
        )JS", c.depth));
        if (c.answered)
            EXPECT_EQ(answer, (OrderedJson{{"ok", true}, {"value", false}})) << c.depth;
        else
            EXPECT_EQ(answer, (OrderedJson{{"ok", false}, {"error", "invalid message"}, {"type", "string"},
                                           {"isError", false}}))
                << c.depth;
    }
    // Hand-made messages far deeper than that, in every shape a message might take,
    // and text that is no message at all: none may bring the program down.
    for (int depth : {300000, 1000000}) {
        app().eval(fmt::format(R"JS(
            const post = (text) => window.webkit.messageHandlers.korvanel.postMessage(text);
            const deep = "[".repeat({0}) + "]".repeat({0});
            post('{{"command":"window_visible","args":' + deep + '}}');
            post('["someone else", 1, "window_visible"]\n' + deep);
            post(deep + '\n' + deep);
            post("[".repeat({0}));
            return null;
        )JS", depth));
        ASSERT_TRUE(app().running()) << depth;
    }
    app().eval("window.webkit.messageHandlers.korvanel.postMessage({ not: 'text' }); return null");
    EXPECT_EQ(app().call("window_visible"), (OrderedJson{{"ok", true}, {"value", false}}));
    EXPECT_TRUE(app().running());
}

TEST_F(DesktopBridge, ACallLetGoUnansweredFailsUnlessItWasAbandoned) {
    // The abandoned call goes first: by the time the failure of the dropped one is in,
    // anything sent for the abandoned one would have arrived.
    OrderedJson result = app().eval(R"JS(
        const abandoned = window.testPage.call("test:answer", { repeat: 0, abandon: true });
        const dropped = await window.testPage.call("test:answer", { repeat: 0, drop: true });
        await window.testPage.call("window_visible");
        const first = await Promise.race([abandoned, new Promise((r) => setTimeout(() => r("pending"), 300))]);
        return { dropped, abandoned: first };)JS");
    EXPECT_EQ(result["dropped"], (OrderedJson{{"ok", false}, {"error", "host call failed"}, {"type", "string"},
                                              {"isError", false}}));
    EXPECT_EQ(result["abandoned"], "pending");
}

TEST_F(DesktopBridge, PageCodeCannotForgeAnswers) {
    // Page code that watches every value the bridge turns into JSON, and answers with
    // whatever it saw, neither learns the page's name nor settles a call.
    OrderedJson result = app().eval(R"JS(
        const seen = [];
        Array.prototype.toJSON = function () { seen.push(...this); return Array.from(this); };
        String.prototype.toJSON = function () { seen.push(String(this)); return String(this); };
        const bridge = window.__KORVANEL__;
        const call = (window.heldCall = window.testPage.call("test:answer", { repeat: 0, hold: true, tag: "held" }));
        for (const name of [...seen, "", "korvanel"])
          for (let id = 0; id < 5; id++) bridge.answer(name, id, '{"ok":true,"value":"forged"}');
        const first = await Promise.race([call, new Promise((r) => setTimeout(() => r("pending"), 300))]);
        delete Array.prototype.toJSON;
        delete String.prototype.toJSON;
        return { first, seen: seen.filter((v) => /^[0-9a-f]{32}$/.test(v)) };
    )JS");
    EXPECT_EQ(result["first"], "pending");
    EXPECT_EQ(result["seen"], OrderedJson::array());
    ASSERT_TRUE(wait_until([&] { return app().request({{"op", "held"}})["held"] == 1; }));
    ASSERT_EQ(app().request({{"op", "release"}})["released"], 1);
    // The real answer still arrives.
    EXPECT_EQ(app().eval("return await window.heldCall"),
              (OrderedJson{{"ok", true}, {"value", {{"tag", "held"}, {"text", ""}}}}));
}

TEST_F(DesktopBridge, PageCodeThatHooksBuiltInsCannotTakeAnotherCallsResolvers) {
    // Each hook is installed by page code before another part of the page calls and
    // listens; whatever resolver or listener table it is handed, it counts and settles
    // with its own value. The call must still get the host's answer, and the event its
    // listener.
    app().eval(R"JS(
        const taken = (window.taken = { count: 0 });
        const OriginalMap = Map;
        const take = (value) => {
          if (value instanceof OriginalMap) taken.count++;
          if (value && typeof value.resolve === "function") {
            taken.count++;
            value.resolve("forged");
          }
        };
        const apply = Reflect.apply;
        const replace = (owner, key, make) => {
          const original = owner[key];
          owner[key] = make(original);
          return () => { owner[key] = original; };
        };
        window.hooks = {
          "Map.prototype.set": () => replace(Map.prototype, "set", (original) => function (key, value) {
            take(value);
            return apply(original, this, [key, value]);
          }),
          "Map.prototype.get": () => replace(Map.prototype, "get", (original) => function (key) {
            const value = apply(original, this, [key]);
            take(value);
            return value;
          }),
          "Function.prototype.call": () => replace(Function.prototype, "call", (original) => function (self, ...rest) {
            take(self);
            rest.forEach(take);
            return apply(this, self, rest);
          }),
          "Object.prototype.then": () => {
            Object.prototype.then = function (resolve, reject) { take({ resolve, reject }); };
            return () => { delete Object.prototype.then; };
          },
        };
        return null;)JS");
    for (const char* hook : {"Map.prototype.set", "Map.prototype.get", "Function.prototype.call", "Object.prototype.then"}) {
        SCOPED_TRACE(hook);
        const OrderedJson name = hook;
        app().eval("const hook = " + dump_compact(name) + R"JS(;
            window.taken.count = 0;
            window.outcome = undefined;
            window.testPage.received.length = 0;
            window.unhook = window.hooks[hook]();
            window.__KORVANEL__.invoke("test:answer", { repeat: 0, hold: true, tag: hook }).then(
              (value) => { window.outcome = ["resolved", value]; },
              (error) => { window.outcome = ["rejected", error]; });
            return null;)JS");
        ASSERT_EQ(app().request({{"op", "emit"}, {"event", "test:echo"}, {"payload", name}})["ok"], true);
        ASSERT_TRUE(wait_until([&] { return app().request({{"op", "held"}})["held"] == 1; }));
        ASSERT_EQ(app().request({{"op", "release"}})["released"], 1);
        OrderedJson result = app().eval(R"JS(
            const tick = () => new Promise((resolve) => setTimeout(resolve, 10));
            while (window.outcome === undefined || window.testPage.received.length === 0) await tick();
            window.unhook();
            return [window.outcome, window.testPage.received[0].payload, window.taken.count];)JS");
        EXPECT_EQ(result[0], (OrderedJson::array({"resolved", {{"tag", hook}, {"text", ""}}})));
        EXPECT_EQ(result[1], hook);
        EXPECT_EQ(result[2], 0) << "the hook was handed a resolver or a listener table";
    }
}

TEST_F(DesktopBridge, AnswersAndEventsLeaveNoMemoryBehind) {
    // Hundreds of megabytes pass to the page; what the program holds afterwards must not
    // grow with that sum. Each phase runs once to warm the allocator up, then is measured.
    constexpr std::size_t bound_kib = 30 * 1024;
    app().eval(R"JS(window.memoryEvents = 0;
        window.__KORVANEL__.listen("test:memory", () => window.memoryEvents++); return null)JS");
    // The answer text repeats a 25-byte piece: 40,000 times is 1 MB. A few answers per
    // script, so that no single script runs long on a slow machine.
    auto answers = [&](int count) {
        for (int done = 0; done < count; done += 10) {
            OrderedJson got = app().eval(fmt::format(R"JS(
                for (let i = 0; i < {}; i++) {{
                  const value = await window.__KORVANEL__.invoke("test:answer", {{ repeat: 40000 }});
                  if (value.text.length !== 40000 * 18) return "answer " + i + " has " + value.text.length;
                }}
                return "answered";)JS", std::min(10, count - done)));
            if (got != "answered") return got;
        }
        return OrderedJson("answered");
    };
    const OrderedJson event_payload = std::string(20000, 'e');
    int events_sent = 0;
    auto events = [&](int count) {
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(app().request({{"op", "emit"}, {"event", "test:memory"}, {"payload", event_payload}})["ok"], true);
        events_sent += count;
        ASSERT_TRUE(wait_until([&] { return app().eval("return window.memoryEvents") == events_sent; }));
    };
    struct Phase {
        const char* name;
        std::function<void()> warm_up;
        std::function<void()> run;
        std::size_t sent_kib;
    };
    const Phase phases[] = {
        {"300 answers of 1 MB", [&] { EXPECT_EQ(answers(20), "answered"); },
         [&] { EXPECT_EQ(answers(300), "answered"); }, 300 * 1000},
        {"3,000 events of 20 kB", [&] { events(200); }, [&] { events(3000); }, 3000 * 20},
    };
    for (const Phase& phase : phases) {
        phase.warm_up();
        app().settle();
        const std::size_t before = app().anon_kib();
        ASSERT_GT(before, 0u);
        phase.run();
        app().settle();
        const std::size_t after = app().anon_kib();
        EXPECT_LT(after, before + bound_kib)
            << phase.name << ": " << before << " KiB before, " << after << " KiB after, " << phase.sent_kib
            << " KiB sent";
    }
}

TEST_F(DesktopBridge, ACrashingPageIsReloadedAfterGrowingPauses) {
    // Kills the page's web process and gives back the seconds until a new one starts.
    auto crash = [&]() -> double {
        app().wait_page();
        std::set<pid_t> before;
        EXPECT_TRUE(wait_until([&] { return !(before = web_processes(app().pid())).empty(); }));
        for (pid_t pid : before) ::kill(pid, SIGKILL);
        const auto killed = std::chrono::steady_clock::now();
        const bool reloaded = wait_until(
            [&] {
                for (pid_t pid : web_processes(app().pid()))
                    if (!before.count(pid)) return true;
                return false;
            },
            60s);
        EXPECT_TRUE(reloaded) << "no new web process";
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
    };
    const double slack = static_cast<double>(scaled(10s).count()) / 1000.0;
    // While the page keeps crashing, the pause doubles from one second; once the page
    // has run for a while, it starts again from one second.
    struct Step {
        std::chrono::seconds run_first;
        double pause;
    };
    const Step steps[] = {{0s, 1.0}, {0s, 2.0}, {0s, 4.0}, {0s, 8.0}, {std::chrono::seconds(21), 1.0}};
    for (const Step& step : steps) {
        std::this_thread::sleep_for(step.run_first);
        const double waited = crash();
        EXPECT_GE(waited, step.pause * 0.95) << "reloaded too soon after a crash";
        EXPECT_LT(waited, step.pause + slack) << "reloaded late";
    }
    app().wait_page();
    EXPECT_EQ(app().call("window_visible"), (OrderedJson{{"ok", true}, {"value", false}}));
    int logged = 0;
    for (const std::string& line : m_home.log_lines())
        if (line.find("web process crashed") != std::string::npos) ++logged;
    EXPECT_EQ(logged, 5);
}

TEST(DesktopWebData, TheViewsDataFoldersAreTheOwnersOnly) {
    KORVANEL_REQUIRE_DESKTOP();
    for (bool existing : {true, false}) {
        Home home;
        const fs::path folders[] = {home.data() / "com.korvanel.sync" / "webview",
                                    home.cache() / "com.korvanel.sync" / "webview"};
        if (existing)
            for (const fs::path& folder : folders) {
                fs::create_directories(folder);
                fs::permissions(folder, fs::perms(0755));
            }
        App app(home, Launch{{"--minimized"}});
        app.wait_page();
        for (const fs::path& folder : folders) {
            struct stat st {};
            ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
            EXPECT_EQ(st.st_mode & 0777, 0700u) << folder << (existing ? " (existing)" : " (new)");
        }
    }
}

TEST_F(DesktopBridge, NavigationStaysOnThePageAndItsPolicyHolds) {
    const char* escapes[] = {
        "location.href = 'http://127.0.0.1:9/'",
        "location.href = 'file:///etc/hostname'",
        "location.href = 'about:blank'",
        "window.open('korvanel://localhost/index.html')",
    };
    for (const char* script : escapes) {
        app().eval(std::string(script) + "; return null");
        app().settle();
        EXPECT_EQ(app().state()["uri"], "korvanel://localhost/index.html") << script;
        EXPECT_EQ(app().eval("return typeof window.testPage"), "object") << script << " replaced the page";
    }
    // The policy sent with the HTML allows our scripts but no connections (the page
    // itself carries no policy of its own).
    OrderedJson loads = app().eval(R"JS(
        const load = (src) => new Promise((resolve) => {
          const s = document.createElement('script');
          s.src = src; s.onload = () => resolve('loaded'); s.onerror = () => resolve('failed');
          document.head.appendChild(s);
        });
        const violations = [];
        document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
        let fetched;
        try { await fetch('/index.html'); fetched = 'fetched'; } catch (e) { fetched = 'refused'; }
        return { ours: await load('/app.js'), missing: await load('/missing.js'), fetched, violations };
    )JS");
    EXPECT_EQ(loads["ours"], "loaded");
    EXPECT_EQ(loads["missing"], "failed");
    EXPECT_EQ(loads["fetched"], "refused");
    EXPECT_EQ(loads["violations"], OrderedJson::array({"connect-src"}));
}

// The scheme handler without a web view.
TEST(DesktopPageFiles, ServesEmbeddedFilesWithThePolicyOnHtmlOnly) {
    auto pack = [](const std::string& text) {
        std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
        std::size_t size = out.size();
        BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                              reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
        out.resize(size);
        return out;
    };
    const std::string html = "<!doctype html><p>hola</p>";
    const std::string js = "console.log('é')";
    const auto packed_html = pack(html);
    const auto packed_js = pack(js);
    const PageFile files[] = {
        {"/index.html", "text/html; charset=utf-8", packed_html, html.size()},
        {"/assets/app.js", "text/javascript; charset=utf-8", packed_js, js.size()},
        {"/bad.js", "text/javascript", packed_js, js.size() + 1},
    };
    const std::string csp = "default-src 'self'";
    auto header = [](const platform::gtk::PageResponse& r, const std::string& name) -> std::string {
        for (const auto& [n, v] : r.headers)
            if (n == name) return v;
        return "<none>";
    };
    struct Case {
        const char* method;
        const char* uri;
        int status;
        std::string body;
        std::string policy;
    };
    const Case cases[] = {
        {"GET", "korvanel://localhost/index.html", 200, html, csp},
        {"GET", "korvanel://localhost/index.html?x=1#top", 200, html, csp},
        {"GET", "korvanel://localhost/assets/app.js", 200, js, "<none>"},
        {"GET", "korvanel://localhost/assets%2Fapp.js", 200, js, "<none>"},
        {"HEAD", "korvanel://localhost/index.html", 200, "", csp},
        {"GET", "korvanel://localhost/", 404, "", "<none>"},
        {"GET", "korvanel://localhost/missing.js", 404, "", "<none>"},
        {"GET", "korvanel://localhost/index.html/", 404, "", "<none>"},
        {"GET", "korvanel://localhost/INDEX.HTML", 404, "", "<none>"},
        {"GET", "korvanel://elsewhere/index.html", 404, "", "<none>"},
        {"GET", "korvanel://localhost:8080/index.html", 404, "", "<none>"},
        {"GET", "korvanel://localhost/bad.js", 500, "", "<none>"},
        {"POST", "korvanel://localhost/index.html", 405, "", "<none>"},
    };
    for (const Case& c : cases) {
        auto r = platform::gtk::page_response(files, csp, c.method, c.uri);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.uri;
        EXPECT_EQ(r.body, c.body) << c.method << " " << c.uri;
        EXPECT_EQ(header(r, "Content-Security-Policy"), c.policy) << c.method << " " << c.uri;
    }
}

}  // namespace
}  // namespace korvanel::desktop_test
