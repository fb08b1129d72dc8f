#include "browse/import.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "browse/beneath.h"
#include "browse/paths.h"
#include "browse/text.h"
#include "support/log.h"
#include "support/utf8.h"

namespace korvanel::browse {

namespace {

std::atomic<std::size_t> g_imports{0};

// A failure of the copy with the system's error number.
struct CopyError {
    int error = 0;
};

std::string temporary_name() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    return fmt::format("{}{:016x}.tmp", temporary_prefix, random());
}

// Moves the bytes of one open file into another: copy_file_range where the kernel can
// (same file system, no copy through user space), read/write where it cannot. `size` is
// the source's size when opened; once that much is copied the copy ends without asking
// for more (a file that reports no size, as some system files do, is read to its end).
void copy_bytes(int from, int to, off_t size, const CopyObserver& observer) {
    bool use_range = true;
    off_t copied = 0;
    for (;;) {
        if (size > 0 && copied >= size) return;
        if (use_range) {
            ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, copy_block_bytes, 0);
            if (n > 0) {
                copied += n;
                if (observer) observer(static_cast<std::uint64_t>(copied));
                continue;
            }
            if (n == 0) return;
            if (errno == EINTR) continue;
            if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM) {
                use_range = false;
                continue;
            }
            throw CopyError{errno};
        }
        char buf[1 << 16];
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n == 0) return;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw CopyError{errno};
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(to, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                throw CopyError{errno};
            }
            done += w;
        }
        copied += n;
        if (observer) observer(static_cast<std::uint64_t>(copied));
    }
}

// Hears the writes to the open source files of one copying step, each from the moment its
// watch is added. File times alone miss two kinds: a write within the same clock tick as
// the one before it (the kernel stamps files with a coarse clock), and a write that began
// before the times were read and is still copying its bytes in while the copy reads them.
//
// One inotify instance serves the whole step, a watch added per source and removed after
// it: closing an instance waits for the kernel to retire its watches, milliseconds each
// time, which for many small files took far longer than copying them. Events are matched
// to the current source by watch number. Events of an earlier source can still be queued
// after its watch is gone; they carry that source's number, and the kernel hands out
// numbers in rising order, so a number not above the last one given means it wrapped
// around (or something was left watched), and the step starts afresh on a new instance
// rather than risk taking an old event for the current source. Without a watch (the
// user's inotify limits reached) the file times decide alone.
class WriteWatches {
public:
    // Starts watching the open file; answers its watch number, or -1 when there is none.
    int add(int fd) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        for (int fresh = 0; fresh < 2; ++fresh) {
            if (!m_fd) {
                m_fd.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
                m_last = 0;
                if (!m_fd) return -1;
            }
            const int wd = ::inotify_add_watch(m_fd.get(), path.c_str(), IN_MODIFY);
            if (wd < 0) return -1;
            if (wd > m_last) {
                m_last = wd;
                return wd;
            }
            m_fd.reset();
        }
        return -1;
    }

    void remove(int wd) {
        if (wd >= 0 && m_fd) ::inotify_rm_watch(m_fd.get(), wd);
    }

    // True once a write to the file under `wd` ended, or when the queue overflowed and
    // so may have lost one. Reads every queued event: those of earlier watches are
    // dropped on the way. The watch's own removal notice (the kernel drops a watch when
    // its file system goes away) also counts, since writes would go unheard from then on.
    bool heard(int wd) {
        if (wd < 0 || !m_fd) return false;
        alignas(inotify_event) char events[4096];
        bool heard = false;
        for (;;) {
            const ssize_t n = ::read(m_fd.get(), events, sizeof events);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return heard;
            for (ssize_t at = 0; at < n;) {
                inotify_event event;
                std::memcpy(&event, events + at, sizeof event);
                if (event.wd == wd || (event.mask & IN_Q_OVERFLOW) != 0) heard = true;
                at += static_cast<ssize_t>(sizeof event + event.len);
            }
            // A read that left room for the largest event took all there was.
            if (static_cast<std::size_t>(n) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof events) return heard;
        }
    }

private:
    UniqueFd m_fd;
    int m_last = 0;
};

// The watch on one open source, for as long as one attempt at its copy lasts.
class WriteWatch {
public:
    WriteWatch(WriteWatches& watches, int fd) : m_watches(watches), m_wd(watches.add(fd)) {}
    ~WriteWatch() { m_watches.remove(m_wd); }
    WriteWatch(const WriteWatch&) = delete;
    WriteWatch& operator=(const WriteWatch&) = delete;

    bool heard() const { return m_watches.heard(m_wd); }

private:
    WriteWatches& m_watches;
    int m_wd;
};

// Whether the source changed since `before` was read from the same descriptor: a writer at
// work while the bytes were read leaves a copy that holds parts of two versions. The size,
// the modification and change times (the change time also moves on a write that restores
// the modification time) and the watch tell.
bool changed_since(int in, const struct stat& before, const WriteWatch& watch) {
    struct stat now {};
    if (::fstat(in, &now) != 0) throw CopyError{errno};
    auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    return now.st_size != before.st_size || !same(now.st_mtim, before.st_mtim) || !same(now.st_ctim, before.st_ctim) ||
           watch.heard();
}

// What one copying thread learns once and uses for every file it copies.
struct CopyContext {
    int dest_fd = -1;
    // Copies are unnamed files until the file system turns out to offer none; from then on
    // this thread makes them under temporary names.
    bool unnamed = true;
    // Permission bits the process umask takes from a new file, so that the source's
    // permissions are only set again when the umask changed them.
    mode_t umask_bits = 0777;
    CopyObserver observer;
    // Whether the copy under way is no longer wanted (a source before it failed): it is
    // dropped between two blocks rather than copied to its end.
    std::function<bool()> abandoned;
    WriteWatches watches;
};

// A copy that is complete and has no name in the folder yet: an unnamed file of the folder,
// or a file under a temporary name that the engine does not scan.
struct Unplaced {
    UniqueFd file;     // the unnamed file, still open: closing it is all it takes to discard it
    std::string temp;  // the temporary name, for a copy made under one
};

// Removes a copy that is not going to be named.
void discard(int dest_fd, Unplaced& copy) {
    if (!copy.temp.empty()) ::unlinkat(dest_fd, copy.temp.c_str(), 0);
    copy.temp.clear();
    copy.file.reset();
}

// A copy dropped part way because it is no longer wanted.
struct Abandoned {};

// Moves the bytes of the source into the new file, giving up between two blocks once the
// copy is no longer wanted.
void copy_source_bytes(const CopyContext& ctx, int in, int out, off_t size) {
    copy_bytes(in, out, size, [&](std::uint64_t copied) {
        if (ctx.abandoned && ctx.abandoned()) throw Abandoned{};
        if (ctx.observer) ctx.observer(copied);
    });
}

// How one attempt at a copy ended.
enum class Attempt { Made, Changed, NoUnnamedFiles };

// The process umask, read without changing it; all bits when it cannot be read.
mode_t current_umask() {
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (!status) return 0777;
    char line[256];
    mode_t mask = 0777;
    while (std::fgets(line, sizeof line, status)) {
        unsigned value = 0;
        if (std::sscanf(line, "Umask: %o", &value) == 1) {
            mask = static_cast<mode_t>(value) & 0777;
            break;
        }
    }
    std::fclose(status);
    return mask;
}

// Gives the finished copy the first free name for `name`, never replacing anything: `place`
// tries one candidate and answers 0, or an error number (EEXIST: taken, try the next).
// Answers the name given.
template <typename Place>
std::string place_under_free_name(const std::string& name, Place&& place) {
    auto [stem, extension] = split_name(name);
    for (std::uint64_t n = 1;; ++n) {
        std::string candidate = n == 1 ? name : numbered_name(stem, n, extension);
        int error = place(candidate);
        if (error == 0) return candidate;
        if (error != EEXIST) throw CopyError{error};
    }
}

// The copy as an unnamed file of the folder, named later; a failure, or a source that
// changed while it was read, leaves nothing in the folder.
Attempt copy_unnamed(const CopyContext& ctx, int in, const struct stat& st, const WriteWatch& watch, Unplaced& made) {
    const mode_t mode = st.st_mode & 0777;
    UniqueFd out(::openat(ctx.dest_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (!out) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT)
            return Attempt::NoUnnamedFiles;
        throw CopyError{errno};
    }
    copy_source_bytes(ctx, in, out.get(), st.st_size);
    if (changed_since(in, st, watch)) return Attempt::Changed;
    if ((mode & ctx.umask_bits) != 0 && ::fchmod(out.get(), mode) != 0) throw CopyError{errno};
    made.file = std::move(out);
    return Attempt::Made;
}

// The copy under a temporary name that the engine does not scan, renamed later; a failure,
// or a source that changed while it was read, removes it again.
Attempt copy_named(const CopyContext& ctx, int in, const struct stat& st, const WriteWatch& watch, Unplaced& made) {
    // A fresh random name; only what this call made is ever removed again.
    std::string temp;
    UniqueFd out;
    for (int attempt = 0;; ++attempt) {
        temp = temporary_name();
        out.reset(::openat(ctx.dest_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out) break;
        if (errno != EEXIST || attempt >= 16) throw CopyError{errno};
    }
    try {
        copy_source_bytes(ctx, in, out.get(), st.st_size);
        if (changed_since(in, st, watch)) {
            ::unlinkat(ctx.dest_fd, temp.c_str(), 0);
            return Attempt::Changed;
        }
        if (::fchmod(out.get(), st.st_mode & 0777) != 0) throw CopyError{errno};
        // Closed before it is named, so that a failed write-back counts as a failed copy.
        if (::close(out.release()) != 0) throw CopyError{errno};
    } catch (...) {
        ::unlinkat(ctx.dest_fd, temp.c_str(), 0);
        throw;
    }
    made.temp = std::move(temp);
    return Attempt::Made;
}

// Names a finished copy in the folder under the first free name for `name`, never
// replacing anything. `own_fds` is this process's descriptor folder in /proc, through which
// an unnamed file is linked in. On a failure the copy is left for the caller to discard.
std::string place(int dest_fd, int own_fds, Unplaced& copy, const std::string& name) {
    if (!copy.temp.empty()) {
        std::string placed = place_under_free_name(name, [&](const std::string& candidate) {
            return ::renameat2(dest_fd, copy.temp.c_str(), dest_fd, candidate.c_str(), RENAME_NOREPLACE) == 0 ? 0
                                                                                                               : errno;
        });
        copy.temp.clear();
        return utf8_repair(placed);
    }
    const std::string self = std::to_string(copy.file.get());
    std::string placed = place_under_free_name(name, [&](const std::string& candidate) {
        return ::linkat(own_fds, self.c_str(), dest_fd, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    });
    // A failed write-back still counts as a failed copy: the name just given goes again.
    // (File systems with unnamed files write back later and do not fail here.)
    if (::close(copy.file.release()) != 0) {
        const int error = errno;
        ::unlinkat(dest_fd, placed.c_str(), 0);
        throw CopyError{error};
    }
    return utf8_repair(placed);
}

// A source as the system calls name it: a path relative to an open folder (or AT_FDCWD).
struct SourceAt {
    int dir = AT_FDCWD;
    const char* path = nullptr;
};

// Dropped files mostly come from one folder. That folder is opened once and the files are
// named relative to it, so that the system does not walk the whole path twice per file.
class SourceFolders {
public:
    SourceAt at(const fs::path& source) {
        const fs::path& name = source.filename();
        if (name.empty() || name == "." || name == "..") return {AT_FDCWD, source.c_str()};
        const std::string parent = source.parent_path().native();
        if (!m_dir || parent != m_parent) {
            m_parent = parent;
            m_dir.reset(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        }
        if (!m_dir) return {AT_FDCWD, source.c_str()};
        m_name = name.native();
        return {m_dir.get(), m_name.c_str()};
    }

private:
    std::string m_parent;
    std::string m_name;
    UniqueFd m_dir;
};

// One attempt at copying the source: opened afresh, so that a second attempt reads
// whatever the path names by then. Nothing when the source is gone or no regular file.
std::optional<Attempt> attempt_copy(CopyContext& ctx, const SourceAt& source, Unplaced& made) {
    // Non-blocking, so that a FIFO put in place of the source cannot hang the copy.
    UniqueFd in(::openat(source.dir, source.path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!in) {
        // Gone or unreadable in between: a failure only when something is still there.
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::nullopt;
        throw CopyError{errno};
    }
    // Watching before the times are read, so that no write falls between the two.
    const WriteWatch watch(ctx.watches, in.get());
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throw CopyError{errno};
    // Checked again on what was opened: the item may have been swapped since.
    if (!S_ISREG(st.st_mode)) return std::nullopt;

    if (ctx.unnamed) {
        Attempt attempt = copy_unnamed(ctx, in.get(), st, watch, made);
        if (attempt != Attempt::NoUnnamedFiles) return attempt;
        ctx.unnamed = false;
    }
    return copy_named(ctx, in.get(), st, watch, made);
}

// Copies one source file into the folder, still without a name; false when the source is
// skipped. On a failure nothing of this source is left in the folder. A source that changes
// while it is read is copied once more; one that changes again is being written and is not
// copied: a copy made of two versions must never reach the folder.
bool copy_one(CopyContext& ctx, const SourceAt& source, Unplaced& made) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto outcome = attempt_copy(ctx, source, made);
        if (!outcome) return false;
        if (*outcome == Attempt::Made) return true;
    }
    throw CopyError{EAGAIN};
}

}  // namespace

std::size_t imports_in_progress() { return g_imports.load(); }

ImportGuard::ImportGuard() { g_imports.fetch_add(1); }
ImportGuard::~ImportGuard() { g_imports.fetch_sub(1); }

namespace {

// How many threads copy at once. Many small files cost the system a few round trips each
// (open, watch, create), most of it waiting on one file at a time; a few threads side by
// side keep an import of thousands of files as fast as a plain copy. A single large file
// gains nothing and takes one thread.
constexpr std::size_t most_copiers = 4;
// Below this many sources per thread, starting one costs more than it saves.
constexpr std::size_t sources_per_copier = 16;
// How far the copies may run ahead of the naming: every copy made waits for its name with
// its file open, and a large file early in the list must not leave thousands of them open.
constexpr std::size_t most_ahead = 64;

// One source on its way through the step.
struct Slot {
    enum class State { Pending, Skipped, Made, Failed };
    State state = State::Pending;
    Unplaced copy;
    std::string failure;  // the answer when the step ends at this source
};

// The copying step. The threads take the sources in their order and copy each into an
// unnamed (or temporarily named) file side by side, and the copies are given their names
// strictly in source order, in one place: the outcome is that of a copy one source after
// another. Of several sources with one name the first keeps it and the others get the next
// numbers in their order, a numbered name that a later source also has is taken as it
// would be then, and the first failure ends the step: every source before it is named,
// and every copy of a later one, finished or under way, is dropped.
class CopyRun {
public:
    CopyRun(const HeldFolder& dest, CopyMode mode, CopyObserver observer, const std::vector<std::string>& sources)
        : m_dest_fd(dest.fd.get()), m_observer(std::move(observer)), m_umask_bits(current_umask()) {
        for (const std::string& text : sources) {
            fs::path source(text);
            // Dropped items come with absolute paths; a relative one would be taken from
            // wherever this program happens to run, so it is skipped like any other item
            // that is not an importable file.
            if (source.is_absolute()) m_sources.push_back(std::move(source));
        }
        m_slots.resize(m_sources.size());
        // Unnamed files are given their names through this process's descriptor folder in
        // /proc; without it copies are made under a temporary name.
        if (mode == CopyMode::Unnamed) m_own_fds.reset(::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }

    ~CopyRun() {
        // Copies left without a name (after a failure) go; named ones hold nothing any more.
        for (Slot& slot : m_slots) discard(m_dest_fd, slot.copy);
    }
    CopyRun(const CopyRun&) = delete;
    CopyRun& operator=(const CopyRun&) = delete;

    std::size_t copiers() const {
        // The observer hears one source after another: with one, the copies go one at a time.
        if (m_observer) return 1;
        return std::clamp<std::size_t>(m_sources.size() / sources_per_copier, 1, most_copiers);
    }

    // Copies sources until none is left or the step ended. Anything thrown on the way is
    // kept for the caller's thread, where it ends the step as it would one thread alone.
    void copy() noexcept {
        try {
            copy_sources();
        } catch (...) {
            std::lock_guard lock(m_lock);
            if (!m_thrown) m_thrown = std::current_exception();
            end_at(0);
        }
    }

    Result<std::vector<std::string>> answer() {
        if (m_thrown) std::rethrow_exception(m_thrown);
        if (m_failure) return fail(std::move(*m_failure));
        return std::move(m_names);
    }

private:
    void copy_sources() {
        CopyContext ctx;
        ctx.dest_fd = m_dest_fd;
        ctx.unnamed = bool(m_own_fds);
        ctx.umask_bits = m_umask_bits;
        ctx.observer = m_observer;
        std::size_t current = 0;
        ctx.abandoned = [this, &current] { return current > m_end.load(); };
        SourceFolders folders;
        for (;;) {
            current = m_next.fetch_add(1);
            if (current >= m_sources.size()) return;
            {
                std::unique_lock lock(m_lock);
                m_room.wait(lock, [&] { return current < m_named + most_ahead || current > m_end.load(); });
            }
            // Sources are handed out in order: once one lies past the end, so do all to come.
            if (current > m_end.load()) return;
            settle(current, copy_source(ctx, folders, m_sources[current]));
        }
    }

    static Slot copy_source(CopyContext& ctx, SourceFolders& folders, const fs::path& source) {
        Slot slot;
        slot.state = Slot::State::Skipped;
        // The text is taken as it stands, links followed: only a regular file is copied.
        // A regular file reached this way always ends in a real name component.
        const SourceAt at = folders.at(source);
        struct stat st {};
        if (::fstatat(at.dir, at.path, &st, 0) != 0 || !S_ISREG(st.st_mode)) return slot;
        try {
            if (copy_one(ctx, at, slot.copy)) slot.state = Slot::State::Made;
        } catch (const CopyError& e) {
            slot.state = Slot::State::Failed;
            slot.failure = failure_text(source, e);
        } catch (const Abandoned&) {
            // A source before this one failed: the step ends there, and this copy with it.
        }
        return slot;
    }

    static std::string failure_text(const fs::path& source, const CopyError& e) {
        return fmt::format("No s'ha pogut copiar {}: {}", file_name_text(source.filename()), errno_text(e.error));
    }

    // Takes in the outcome of source `at` and names every copy that is next in order. One
    // thread at a time names, outside the lock: the others only leave their outcomes and go
    // back to copying.
    void settle(std::size_t at, Slot slot) {
        std::unique_lock lock(m_lock);
        m_slots[at] = std::move(slot);
        // A failed source ends the step: nothing after it is begun, and copies of later
        // sources under way are dropped, even before the sources ahead of it are named.
        if (m_slots[at].state == Slot::State::Failed) end_at(at);
        if (m_naming) return;
        m_naming = true;
        while (!m_failure && m_named < m_slots.size() && m_named <= m_end.load()) {
            Slot& next = m_slots[m_named];
            if (next.state == Slot::State::Pending) break;
            if (next.state == Slot::State::Made) {
                // Settled slots are left alone by the other threads.
                Unplaced copy = std::move(next.copy);
                const fs::path& source = m_sources[m_named];
                lock.unlock();
                std::optional<std::string> name;
                int error = 0;
                try {
                    name = place(m_dest_fd, m_own_fds.get(), copy, source.filename().native());
                } catch (const CopyError& e) {
                    discard(m_dest_fd, copy);
                    error = e.error;
                } catch (...) {
                    // Out of the slot, the copy is this thread's to drop.
                    discard(m_dest_fd, copy);
                    throw;
                }
                lock.lock();
                if (name) {
                    m_names.push_back(std::move(*name));
                } else {
                    next.state = Slot::State::Failed;
                    next.failure = failure_text(source, CopyError{error});
                    end_at(m_named);
                }
            }
            if (next.state == Slot::State::Failed) {
                m_failure = std::move(next.failure);
                break;
            }
            ++m_named;
            m_room.notify_all();
        }
        m_naming = false;
    }

    // Ends the step at source `at`: it and the sources before it still count, none after.
    void end_at(std::size_t at) {
        if (at < m_end.load()) m_end.store(at);
        m_room.notify_all();
    }

    int m_dest_fd;
    CopyObserver m_observer;
    mode_t m_umask_bits;
    UniqueFd m_own_fds;
    std::vector<fs::path> m_sources;
    std::atomic<std::size_t> m_next{0};
    // The source at which the step ends: the earliest that failed (every source when none did).
    std::atomic<std::size_t> m_end{std::numeric_limits<std::size_t>::max()};

    std::mutex m_lock;
    // Under the lock: what became of each source, how many are settled in order, and the answer.
    std::vector<Slot> m_slots;
    std::size_t m_named = 0;
    bool m_naming = false;  // a thread is naming copies
    std::condition_variable m_room;  // the naming moved on, or the step ended
    std::vector<std::string> m_names;
    std::optional<std::string> m_failure;
    std::exception_ptr m_thrown;
};

}  // namespace

Result<std::vector<std::string>> copy_into(const HeldFolder& dest, const std::vector<std::string>& sources,
                                           CopyMode mode, CopyObserver observer) {
    CopyRun run(dest, mode, std::move(observer), sources);
    {
        std::vector<std::jthread> helpers;
        try {
            for (std::size_t i = 1; i < run.copiers(); ++i) helpers.emplace_back([&run] { run.copy(); });
        } catch (const std::system_error&) {
            // No thread to be had: the threads that started, this one included, copy it all.
        }
        run.copy();
    }
    return run.answer();
}

Result<std::vector<std::string>> import_files(const FolderLookup& folder, TaskPool& blocking, std::string_view into,
                                              const std::vector<std::string>& sources) {
    auto found = folder();
    if (!found) return std::move(found).take_error();
    if (!*found) return fail(std::string(no_folder_text));
    // Held open from here on: the copies go into this very folder, whatever happens to
    // its path meanwhile.
    auto held = hold_folder((*found)->path, into);
    if (!held) return std::move(held).take_error();
    auto dest = std::make_shared<HeldFolder>(std::move(*held));

    // The guard counts the import from the moment it is queued, and the promise is
    // broken (not left hanging) if the pool drops the task without running it.
    auto guard = std::make_shared<ImportGuard>();
    auto promise = std::make_shared<std::promise<Result<std::vector<std::string>>>>();
    auto future = promise->get_future();
    blocking.spawn([guard = std::move(guard), promise, dest = std::move(dest), sources]() mutable {
        Result<std::vector<std::string>> copied = fail(std::string());
        try {
            copied = copy_into(*dest, sources);
        } catch (const std::exception& e) {
            copied = fail(e.what());
        }
        // No longer under way once the caller can see the outcome.
        guard.reset();
        promise->set_value(std::move(copied));
    });
    Result<std::vector<std::string>> result = fail(std::string());
    try {
        result = future.get();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (result) log::info(log::target::browse, "import: {} file(s)", result->size());
    return result;
}

}  // namespace korvanel::browse
