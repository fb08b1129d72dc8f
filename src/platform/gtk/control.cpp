/*
 * Serves a test control socket whose path comes from the environment. Requests are one JSON object
 * per line, each answered by one JSON line. A background thread accepts connections from the same
 * user and starts a thread for each. Ops that touch the window are posted to the main loop and
 * waited for through a promise. Construction also installs `TestCalls` as the platform's test-call
 * hook, so page calls of "test:answer" get made-up answers that can be given at once, from another
 * thread, held and released together, dropped or abandoned.
 */
#include "platform/gtk/control.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/gtk/gtk_platform.h"
#include "platform/gtk/unix_socket.h"
#include "support/json.h"
#include "support/log.h"

namespace korvanel::platform::gtk {

namespace {

// Upper bound on one request line handed to `read_line`.
constexpr std::size_t max_request = 1 << 20;

// What "test:answer" repeats: quotes, a backslash, a line separator, characters of two,
// three and four bytes, and text that would end a script element.
constexpr std::string_view answer_piece = "a\"\\\u2028\u00e9\u65e5\U0001F642</script>\n";

// The page calls "test:answer" with {repeat, tag, hold, thread, drop, abandon}: the answer
// is {tag, text} with the piece above `repeat` times, given at once, from another thread,
// or held until the test releases every held answer together; or the call is let go
// without an answer, or abandoned.
class TestCalls {
public:
    // Checks come in a set order: the command name, then the repeat count, then drop and abandon,
    // and only then is an answer built.
    void call(const std::string& command, const Json& args, ReplyPtr reply) {
        if (command != "test:answer") {
            reply->reject("no such test call");
            return;
        }
        const Json* repeat = json_field(args, "repeat");
        // The count must be an unsigned JSON number no larger than 100000, so a missing, negative,
        // fractional or huge value is rejected.
        if (!repeat || !repeat->is_number_unsigned() || repeat->get<std::uint64_t>() > 100000) {
            reply->reject("test:answer needs a repeat count");
            return;
        }
        // Returns without resolving, rejecting or abandoning the reply.
        if (args.value("drop", false)) return;
        if (args.value("abandon", false)) {
            reply->abandon();
            return;
        }
        OrderedJson value = OrderedJson::object();
        // `Json` and `OrderedJson` are different types, so the tag is converted through its text;
        // a missing tag becomes null.
        value["tag"] = args.contains("tag") ? OrderedJson::parse(args["tag"].dump()) : OrderedJson();
        std::string text;
        // A repeat of 3 gives the piece three times, joined end to end; a repeat of 0 gives an
        // empty text.
        for (std::uint64_t i = 0; i < repeat->get<std::uint64_t>(); ++i) text += answer_piece;
        value["text"] = std::move(text);
        if (args.value("hold", false)) {
            std::lock_guard lock(m_mutex);
            m_held.emplace_back(std::move(reply), std::move(value));
            return;
        }
        if (args.value("thread", false)) {
            // Resolves from a detached thread, so the answer arrives off the main thread.
            std::thread([reply = std::move(reply), value = std::move(value)]() mutable {
                reply->resolve(std::move(value));
            }).detach();
            return;
        }
        reply->resolve(std::move(value));
    }

    std::size_t held() {
        std::lock_guard lock(m_mutex);
        return m_held.size();
    }

    // Answers everything held, in one burst from another thread, the way task answers
    // come back together after the engine returns.
    std::size_t release() {
        // The list is swapped out under the lock and answered outside it, so calls held meanwhile
        // wait for the next release.
        std::vector<std::pair<ReplyPtr, OrderedJson>> held;
        {
            std::lock_guard lock(m_mutex);
            held.swap(m_held);
        }
        const std::size_t count = held.size();
        std::thread([held = std::move(held)]() mutable {
            for (auto& [reply, value] : held) reply->resolve(std::move(value));
        }).detach();
        // The count is taken before the answering thread runs, so it says how many were handed
        // over, not how many have resolved yet.
        return count;
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<ReplyPtr, OrderedJson>> m_held;
};

class TestControlChannel final : public ControlChannel {
public:
    TestControlChannel(GtkPlatform& platform, int listen_fd) : m_platform(platform), m_listen(listen_fd) {
        int wake[2];
        if (::pipe2(wake, O_CLOEXEC) == 0) {
            m_wake_read.reset(wake[0]);
            m_wake_write.reset(wake[1]);
        }
        // The hook holds its own copy of the shared pointer, so `TestCalls` stays alive as long as
        // the platform keeps the hook, even after this channel is gone.
        m_platform.set_test_calls([calls = m_calls](const std::string& command, const Json& args, ReplyPtr reply) {
            calls->call(command, args, std::move(reply));
        });
        // The serving thread starts last, after every member it reads has been set.
        m_thread = std::thread([this] { serve(); });
    }

    ~TestControlChannel() override {
        stop();
    }

    void stop() override {
        // The lock lets several callers stop at once; after the first detach `joinable` is false
        // and later calls return at once.
        std::lock_guard lock(m_stop_mutex);
        if (!m_thread.joinable()) return;
        char c = 0;
        if (m_wake_write) (void)::write(m_wake_write.get(), &c, 1);
        // The thread may be waiting for the main loop, which no longer runs; it is left
        // to end with the process.
        m_thread.detach();
    }

private:
    void serve() {
        while (true) {
            pollfd fds[2] = {{m_listen.get(), POLLIN, 0}, {m_wake_read.get(), POLLIN, 0}};
            // A failed poll, such as one interrupted by a signal, is simply retried.
            if (::poll(fds, 2, -1) < 0) continue;
            // The wake pipe is checked first, so once stopped a waiting connection is not
            // accepted.
            if (fds[1].revents) return;
            UniqueFd accepted(::accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!accepted) continue;
            auto uid = peer_uid(accepted.get());
            // Peers whose user id is unknown or differs from this process's are dropped without
            // any answer.
            if (!uid || *uid != ::getuid()) continue;
            // Ownership passes from `accepted` to the connection thread's guard, which then owns
            // the descriptor.
            const int client = accepted.release();
            // Each connection gets a thread, so a test may keep one open while it opens another.
            std::thread([this, client] {
                UniqueFd guard(client);
                std::string line;
                // Requests on one connection are answered strictly in order; the loop ends when
                // reading or writing fails.
                while (read_line(client, line, max_request)) {
                    std::function<void()> after;
                    std::string answer = dump_compact(handle(line, after)) + "\n";
                    if (!write_all(client, answer.data(), answer.size())) break;
                    // What ends the process comes after its answer is out.
                    if (after) after();
                }
            }).detach();
        }
    }

    // Runs `fn` on the main thread and waits for what it hands to its promise.
    OrderedJson on_main(std::function<void(std::shared_ptr<std::promise<OrderedJson>>)> fn) {
        // The promise is shared because the posted closure and the page callback can outlive this
        // wait; after the 60-second timeout a late answer goes to a promise that no one reads.
        auto promise = std::make_shared<std::promise<OrderedJson>>();
        auto future = promise->get_future();
        m_platform.post([fn = std::move(fn), promise] { fn(promise); });
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            return OrderedJson{{"ok", false}, {"error", "main loop did not answer"}};
        return future.get();
    }

    OrderedJson handle(const std::string& line, std::function<void()>& after) {
        // Parsing with exceptions off gives a discarded value for malformed text, which then fails
        // the object check.
        OrderedJson request = OrderedJson::parse(line, nullptr, false);
        if (!request.is_object() || !request.contains("op") || !request["op"].is_string())
            return OrderedJson{{"ok", false}, {"error", "bad request"}};
        const std::string op = request["op"].get<std::string>();
        if (op == "eval") {
            if (!request.contains("body") || !request["body"].is_string())
                return OrderedJson{{"ok", false}, {"error", "eval needs a body"}};
            // Serialised in the page, so that objects keep their key order on the way back.
            std::string body = "const value = await (async () => {\n" + request["body"].get<std::string>() +
                               "\n})();\nreturn value === undefined ? 'null' : JSON.stringify(value);";
            // The wrapped body may use await and return; an undefined result comes back as the
            // text 'null', so the answer's value is null.
            return on_main([this, body](std::shared_ptr<std::promise<OrderedJson>> promise) {
                MainWindow* window = m_platform.main_window();
                if (!window) {
                    promise->set_value(OrderedJson{{"ok", false}, {"error", "no window"}});
                    return;
                }
                window->page().call(body, [promise](Result<std::string> result) {
                    if (!result) {
                        promise->set_value(OrderedJson{{"ok", false}, {"error", result.error()}});
                        return;
                    }
                    OrderedJson text = OrderedJson::parse(*result, nullptr, false);
                    OrderedJson answer;
                    answer["ok"] = true;
                    // The page's result is JSON text holding a string, so it is parsed twice:
                    // returning {b:1,a:2} yields '{"b":1,"a":2}', and parsing that keeps the key
                    // order b then a; anything else becomes null.
                    answer["value"] = text.is_string() ? OrderedJson::parse(text.get<std::string>(), nullptr, false)
                                                       : OrderedJson();
                    promise->set_value(std::move(answer));
                });
            });
        }
        if (op == "state") {
            return on_main([this](std::shared_ptr<std::promise<OrderedJson>> promise) {
                MainWindow* window = m_platform.main_window();
                if (!window) {
                    promise->set_value(OrderedJson{{"ok", false}, {"error", "no window"}});
                    return;
                }
                // Every window field is read in one main-thread step, so they all describe the
                // same moment.
                WindowSnapshot s = window->snapshot();
                OrderedJson answer;
                answer["ok"] = true;
                answer["visible"] = s.visible;
                answer["mapped"] = s.mapped;
                answer["viewable"] = s.viewable;
                answer["xid"] = s.xid;
                answer["x"] = s.x;
                answer["y"] = s.y;
                answer["width"] = s.width;
                answer["height"] = s.height;
                answer["maximized"] = s.maximized;
                answer["uri"] = window->page().uri();
                promise->set_value(std::move(answer));
            });
        }
        if (op == "emit") {
            if (!request.contains("event") || !request["event"].is_string())
                return OrderedJson{{"ok", false}, {"error", "emit needs an event"}};
            // A missing payload is sent as null.
            OrderedJson payload = request.contains("payload") ? request["payload"] : OrderedJson();
            // Called directly on this connection's thread, not posted to the main loop.
            auto status = m_platform.emit(request["event"].get<std::string>(), std::move(payload));
            if (!status) return OrderedJson{{"ok", false}, {"error", status.error()}};
            return OrderedJson{{"ok", true}};
        }
        // Both ops act on the shared `TestCalls` object under its own lock, without the main loop.
        if (op == "held") return OrderedJson{{"ok", true}, {"held", m_calls->held()}};
        if (op == "release") return OrderedJson{{"ok", true}, {"released", m_calls->release()}};
        if (op == "restart") {
            // What an update install does once the new version is in place.
            after = [this] { m_platform.request_restart(m_platform.install_dir() / "korvanel-sync"); };
            return OrderedJson{{"ok", true}};
        }
        return OrderedJson{{"ok", false}, {"error", "unknown op"}};
    }

    GtkPlatform& m_platform;
    std::shared_ptr<TestCalls> m_calls = std::make_shared<TestCalls>();
    UniqueFd m_listen;
    UniqueFd m_wake_read;
    UniqueFd m_wake_write;
    std::mutex m_stop_mutex;
    std::thread m_thread;
};

}  // namespace

std::unique_ptr<ControlChannel> start_control_channel(GtkPlatform& platform) {
    // With the variable unset or empty, no socket is opened and no test-call hook is installed.
    const char* path = std::getenv("KORVANEL_TEST_CONTROL");
    if (!path || !*path) return nullptr;
    auto fd = listen_unix(path);
    // A failure to listen is only logged; the program goes on without a control channel.
    if (!fd) {
        log::error(log::target::lib, "test control channel: {}", fd.error());
        return nullptr;
    }
    return std::make_unique<TestControlChannel>(platform, *fd);
}

}  // namespace korvanel::platform::gtk
