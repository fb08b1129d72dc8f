#include "browse/import.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <future>
#include <memory>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "browse/beneath.h"
#include "browse/paths.h"
#include "browse/text.h"
#include "support/log.h"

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
// (same file system, no copy through user space), read/write where it cannot.
void copy_bytes(int from, int to) {
    bool use_range = true;
    for (;;) {
        if (use_range) {
            ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
            if (n > 0) continue;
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
    }
}

// Fills a new file from an open one, gives it the source's permissions and closes it,
// so that a failed write-back on close still counts as a failed copy.
void fill_file(int src_fd, const struct stat& st, Fd out) {
    copy_bytes(src_fd, out.get());
    if (::fchmod(out.get(), st.st_mode & 0777) != 0) throw CopyError{errno};
    if (::close(out.release()) != 0) throw CopyError{errno};
}

enum class Outcome { Copied, Skipped };

// Copies one source file to a temporary name in `dest`, then gives it its free name. On
// a failure nothing of this source is left in the folder.
Outcome copy_one(int dest_fd, const fs::path& source, const std::string& name, std::string& final_name) {
    // Non-blocking, so that a FIFO put in place of the source cannot hang the copy.
    Fd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!in) {
        // Gone or unreadable in between: a failure only when something is still there.
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return Outcome::Skipped;
        throw CopyError{errno};
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throw CopyError{errno};
    // Checked again on what was opened: the item may have been swapped since.
    if (!S_ISREG(st.st_mode)) return Outcome::Skipped;

    // Make the temporary file under a fresh random name; only what this call made is
    // ever removed again.
    std::string temp;
    Fd out;
    for (int attempt = 0;; ++attempt) {
        temp = temporary_name();
        out.reset(::openat(dest_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out) break;
        if (errno != EEXIST || attempt >= 16) throw CopyError{errno};
    }

    try {
        fill_file(in.get(), st, std::move(out));
        // The free name is chosen at the last moment and taken without replacing
        // anything; a name taken in between moves on to the next free one.
        for (;;) {
            std::string target = unique_name_in(dest_fd, name, [](const std::string&) { return false; });
            if (::renameat2(dest_fd, temp.c_str(), dest_fd, target.c_str(), RENAME_NOREPLACE) == 0) {
                final_name = utf8_lossy(target);
                return Outcome::Copied;
            }
            if (errno != EEXIST) throw CopyError{errno};
        }
    } catch (...) {
        ::unlinkat(dest_fd, temp.c_str(), 0);
        throw;
    }
}

}  // namespace

std::size_t imports_in_progress() { return g_imports.load(); }

ImportGuard::ImportGuard() { g_imports.fetch_add(1); }
ImportGuard::~ImportGuard() { g_imports.fetch_sub(1); }

Result<std::vector<std::string>> copy_into(const HeldFolder& dest, const std::vector<std::string>& sources) {
    std::vector<std::string> made;
    for (const std::string& text : sources) {
        fs::path source(text);
        // Dropped items come with absolute paths; a relative one would be taken from
        // wherever this program happens to run, so it is skipped like any other item
        // that is not an importable file.
        if (!source.is_absolute()) continue;
        // The text is taken as it stands, links followed: only a regular file is copied.
        // A regular file reached this way always ends in a real name component.
        struct stat st {};
        if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        fs::path name = source.filename();
        std::string shown = file_name_text(name);
        try {
            std::string final_name;
            if (copy_one(dest.fd.get(), source, name.native(), final_name) == Outcome::Copied)
                made.push_back(std::move(final_name));
        } catch (const CopyError& e) {
            return fail(fmt::format("No s'ha pogut copiar {}: {}", shown, errno_text(e.error)));
        }
    }
    return made;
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
