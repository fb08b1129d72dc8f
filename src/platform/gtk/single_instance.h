#pragma once

// One running instance per user. The first process holds an advisory lock on a file in a
// private runtime folder and listens on a Unix socket beside it; a later process finds
// the lock taken, hands its arguments and working folder over the socket and ends.

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/result.h"
#include "support/unique_fd.h"

namespace korvanel::platform::gtk {

// The private runtime folder of the application: $XDG_RUNTIME_DIR/<identifier>, or a
// folder of our own under /tmp when the session has no runtime folder. Created mode
// 0700; refused when it is a link or belongs to another user.
Result<std::filesystem::path> private_runtime_dir(const std::string& identifier);

// What travels from a second start to the running instance.
struct Handover {
    std::vector<std::string> args;
    std::string cwd;
};

// Wire form: a 4-byte big-endian length, then the body: the number of texts and each
// text as a 4-byte length and its bytes, the working folder first. Raw bytes rather
// than JSON, because arguments may be file names that are not UTF-8.
std::string encode_handover(const Handover& handover);
// Reads a body (without the outer length). Fails on anything malformed or too large.
Result<Handover> decode_handover(const std::string& body);

inline constexpr std::size_t max_handover_bytes = 256 * 1024;

class SingleInstance {
public:
    enum class Role { Primary, Secondary };

    explicit SingleInstance(std::filesystem::path folder);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Takes the lock. Primary: this process is the one instance; the socket is bound
    // and `listen` may be called. Secondary: another instance runs.
    Result<Role> acquire();
    // Primary only: starts the listener thread. Every valid hand-over from a process of
    // the same user is given to `on_handover` on that thread.
    Status listen(std::function<void(Handover)> on_handover);
    // Secondary only: delivers the hand-over and waits for the running instance's
    // acknowledgement (a few seconds at most).
    Status hand_over(const Handover& handover);

    const std::filesystem::path& socket_path() const { return m_socket_path; }

private:
    void serve();
    void serve_one(int client);

    std::filesystem::path m_folder;
    std::filesystem::path m_socket_path;
    UniqueFd m_lock;
    UniqueFd m_listen;
    // Written once to end the listener thread.
    UniqueFd m_wake_read;
    UniqueFd m_wake_write;
    std::function<void(Handover)> m_on_handover;
    std::thread m_thread;
};

}  // namespace korvanel::platform::gtk
