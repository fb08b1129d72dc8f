#pragma once

// Small helpers over Unix stream sockets shared by the instance guard and the test
// control channel. Every descriptor is close-on-exec.

#include <cstddef>
#include <filesystem>
#include <string>

#include "support/result.h"
#include "support/unique_fd.h"

namespace korvanel::platform::gtk {

// A listening socket bound at `path` (a stale socket file there is replaced).
Result<int> listen_unix(const std::filesystem::path& path, int backlog = 8);
// Connects to the socket at `path`.
Result<int> connect_unix(const std::filesystem::path& path);
// The user id of the peer of a connected socket.
Result<unsigned> peer_uid(int fd);
// Gives reads and writes on the socket a time limit.
void set_io_timeout(int fd, int milliseconds);
// Reads or writes exactly `size` bytes; false on end of stream, error or time-out.
bool read_exact(int fd, void* data, std::size_t size);
bool write_all(int fd, const void* data, std::size_t size);
// Reads one line (without its line end), at most `limit` bytes; false on end, error or overflow.
bool read_line(int fd, std::string& line, std::size_t limit);

}  // namespace korvanel::platform::gtk
