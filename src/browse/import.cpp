#include "browse/import.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <unordered_map>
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

enum class Outcome { Copied, Skipped };

// What one copying step learns once and uses for every file.
struct CopyContext {
    int dest_fd = -1;
    // This process's descriptor folder in /proc, through which an unnamed file (O_TMPFILE)
    // is given its name; without it copies are made under a temporary name.
    UniqueFd own_fds;
    bool unnamed = true;
    // Permission bits the process umask takes from a new file, so that the source's
    // permissions are only set again when the umask changed them.
    mode_t umask_bits = 0777;
    CopyObserver observer;
    WriteWatches watches;
};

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

// Gives the finished copy in `dest_fd` the first free name for `name`, never replacing
// anything: `place` tries one candidate and answers 0, or an error number (EEXIST: taken,
// try the next). Answers the name given.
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

// The copy as an unnamed file that is given its name only when complete; a failure, or a
// source that changed while it was read, leaves nothing in the folder.
Attempt copy_unnamed(const CopyContext& ctx, int in, const struct stat& st, const WriteWatch& watch,
                     const std::string& name, std::string& final_name) {
    const mode_t mode = st.st_mode & 0777;
    UniqueFd out(::openat(ctx.dest_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (!out) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT)
            return Attempt::NoUnnamedFiles;
        throw CopyError{errno};
    }
    copy_bytes(in, out.get(), st.st_size, ctx.observer);
    // Closing the unnamed file is all it takes to discard it.
    if (changed_since(in, st, watch)) return Attempt::Changed;
    if ((mode & ctx.umask_bits) != 0 && ::fchmod(out.get(), mode) != 0) throw CopyError{errno};
    const std::string self = std::to_string(out.get());
    std::string placed = place_under_free_name(name, [&](const std::string& candidate) {
        return ::linkat(ctx.own_fds.get(), self.c_str(), ctx.dest_fd, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0
                   ? 0
                   : errno;
    });
    // A failed write-back still counts as a failed copy: the name just given goes again.
    // (File systems with unnamed files write back later and do not fail here.)
    if (::close(out.release()) != 0) {
        const int error = errno;
        ::unlinkat(ctx.dest_fd, placed.c_str(), 0);
        throw CopyError{error};
    }
    final_name = utf8_repair(placed);
    return Attempt::Made;
}

// The copy under a temporary name that the engine does not scan, renamed when complete;
// a failure, or a source that changed while it was read, removes it again.
Attempt copy_named(const CopyContext& ctx, int in, const struct stat& st, const WriteWatch& watch,
                   const std::string& name, std::string& final_name) {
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
        copy_bytes(in, out.get(), st.st_size, ctx.observer);
        if (changed_since(in, st, watch)) {
            ::unlinkat(ctx.dest_fd, temp.c_str(), 0);
            return Attempt::Changed;
        }
        if (::fchmod(out.get(), st.st_mode & 0777) != 0) throw CopyError{errno};
        // Closed before it is named, so that a failed write-back counts as a failed copy.
        if (::close(out.release()) != 0) throw CopyError{errno};
        std::string placed = place_under_free_name(name, [&](const std::string& candidate) {
            return ::renameat2(ctx.dest_fd, temp.c_str(), ctx.dest_fd, candidate.c_str(), RENAME_NOREPLACE) == 0
                       ? 0
                       : errno;
        });
        final_name = utf8_repair(placed);
        return Attempt::Made;
    } catch (...) {
        ::unlinkat(ctx.dest_fd, temp.c_str(), 0);
        throw;
    }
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
// whatever the path names by then.
std::optional<Attempt> attempt_copy(CopyContext& ctx, const SourceAt& source, const std::string& name,
                                    std::string& final_name) {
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
        Attempt attempt = copy_unnamed(ctx, in.get(), st, watch, name, final_name);
        if (attempt != Attempt::NoUnnamedFiles) return attempt;
        ctx.unnamed = false;
    }
    return copy_named(ctx, in.get(), st, watch, name, final_name);
}

// Copies one source file into the folder under its free name. On a failure nothing of
// this source is left in the folder. A source that changes while it is read is copied
// once more; one that changes again is being written and is not copied: a copy made of
// two versions must never reach the folder.
Outcome copy_one(CopyContext& ctx, const SourceAt& source, const std::string& name, std::string& final_name) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto made = attempt_copy(ctx, source, name, final_name);
        if (!made) return Outcome::Skipped;
        if (*made == Attempt::Made) return Outcome::Copied;
    }
    throw CopyError{EAGAIN};
}

}  // namespace

std::size_t imports_in_progress() { return g_imports.load(); }

ImportGuard::ImportGuard() { g_imports.fetch_add(1); }
ImportGuard::~ImportGuard() { g_imports.fetch_sub(1); }

namespace {

// How many threads copy at once. Many small files cost the system a few round trips each
// (open, watch, create, name), most of it waiting on one file at a time; a few threads side
// by side keep an import of thousands of files as fast as a plain copy. A single large file
// gains nothing and takes one thread.
constexpr std::size_t most_copiers = 4;
// Below this many sources per thread, starting one costs more than it saves.
constexpr std::size_t sources_per_copier = 16;

// One source of the step, as it came, and where its answer goes.
struct Source {
    fs::path path;
    std::size_t at = 0;
};

// The copying step's shared state: sources grouped by name, handed out one group at a time.
// A group (every source with one name) goes to one thread and is copied in the order given,
// so that the first of two "a.pdf" is the one named "a.pdf" and the second "a (2).pdf", as
// when the files are copied one after another.
class CopyRun {
public:
    CopyRun(const HeldFolder& dest, CopyMode mode, CopyObserver observer, const std::vector<std::string>& sources)
        : m_dest(dest), m_mode(mode), m_observer(std::move(observer)), m_made(sources.size()) {
        std::unordered_map<std::string, std::size_t> group_of;
        for (std::size_t i = 0; i < sources.size(); ++i) {
            fs::path source(sources[i]);
            // Dropped items come with absolute paths; a relative one would be taken from
            // wherever this program happens to run, so it is skipped like any other item
            // that is not an importable file.
            if (!source.is_absolute()) continue;
            auto [group, fresh] = group_of.try_emplace(source.filename().native(), m_groups.size());
            if (fresh) m_groups.emplace_back();
            m_groups[group->second].push_back(Source{std::move(source), i});
        }
        m_umask_bits = current_umask();
    }

    std::size_t copiers() const {
        // The observer hears one source after another: with one, the copies go one at a time.
        if (m_observer) return 1;
        std::size_t files = 0;
        for (const auto& group : m_groups) files += group.size();
        return std::clamp<std::size_t>(std::min(files / sources_per_copier, m_groups.size()), 1, most_copiers);
    }

    // Copies groups until none is left or a copy failed somewhere. Anything thrown on the way
    // is kept for the caller's thread, where it ends the step as it would one thread alone.
    void copy() noexcept {
        try {
            copy_groups();
        } catch (...) {
            // Nothing more is begun.
            std::lock_guard lock(m_failure_lock);
            m_failed_at.store(0);
            if (!m_thrown) m_thrown = std::current_exception();
        }
    }

    Result<std::vector<std::string>> answer() {
        if (m_thrown) std::rethrow_exception(m_thrown);
        if (m_failure) return fail(std::move(*m_failure));
        std::vector<std::string> made;
        for (auto& name : m_made)
            if (name) made.push_back(std::move(*name));
        return made;
    }

private:
    void copy_groups() {
        CopyContext ctx;
        ctx.dest_fd = m_dest.fd.get();
        ctx.observer = m_observer;
        if (m_mode == CopyMode::Unnamed) ctx.own_fds.reset(::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC));
        ctx.unnamed = bool(ctx.own_fds);
        ctx.umask_bits = m_umask_bits;
        SourceFolders folders;
        for (;;) {
            const std::size_t next = m_next.fetch_add(1);
            if (next >= m_groups.size()) return;
            // Groups go out in the order of their first source: once one begins after a
            // failed source, so does every group still to come.
            if (m_groups[next].front().at > m_failed_at.load()) return;
            for (const Source& source : m_groups[next])
                if (source.at < m_failed_at.load()) copy_source(ctx, folders, source);
        }
    }

    void copy_source(CopyContext& ctx, SourceFolders& folders, const Source& source) {
        // The text is taken as it stands, links followed: only a regular file is copied.
        // A regular file reached this way always ends in a real name component.
        const SourceAt at = folders.at(source.path);
        struct stat st {};
        if (::fstatat(at.dir, at.path, &st, 0) != 0 || !S_ISREG(st.st_mode)) return;
        try {
            std::string final_name;
            if (copy_one(ctx, at, source.path.filename().native(), final_name) == Outcome::Copied)
                m_made[source.at] = std::move(final_name);
        } catch (const CopyError& e) {
            // The step stops at its first failure, as if the files were copied one after
            // another: every source before it is still copied, none after it is begun (those
            // already under way on other threads end as they would), and the failure of the
            // earliest source is the answer.
            std::lock_guard lock(m_failure_lock);
            if (source.at < m_failed_at.load()) {
                m_failed_at.store(source.at);
                m_failure = fmt::format("No s'ha pogut copiar {}: {}", file_name_text(source.path.filename()),
                                        errno_text(e.error));
            }
        }
    }

    const HeldFolder& m_dest;
    CopyMode m_mode;
    CopyObserver m_observer;
    mode_t m_umask_bits = 0777;
    std::vector<std::vector<Source>> m_groups;
    std::vector<std::optional<std::string>> m_made;
    std::atomic<std::size_t> m_next{0};
    // The earliest source whose copy failed; sources from it on are not begun.
    std::atomic<std::size_t> m_failed_at{std::numeric_limits<std::size_t>::max()};
    std::mutex m_failure_lock;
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
