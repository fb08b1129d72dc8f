#include "common/ports.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>

namespace korvanel::test {

namespace {

std::runtime_error failure(const char* step) {
    return std::runtime_error(std::string("reserve a loopback port: ") + step + ": " + std::strerror(errno));
}

UniqueFd reusable_socket(int family) {
    UniqueFd socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) throw failure("socket");
    int one = 1;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) throw failure("SO_REUSEADDR");
    return socket;
}

// The port of a socket bound to 127.0.0.1 at `port` (0: one the kernel picks).
std::uint16_t bind_ipv4(const UniqueFd& socket, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw failure("bind");
    socklen_t length = sizeof address;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) throw failure("getsockname");
    return ntohs(address.sin_port);
}

}  // namespace

PortReservation::PortReservation(std::size_t count, Loopback loopback) {
    // Ports taken on ::1 by something else stay bound on 127.0.0.1 until the end, so that
    // the kernel does not offer them again.
    std::vector<UniqueFd> passed_over;
    while (m_ports.size() < count) {
        // Each socket stays bound while the next one binds, so the kernel cannot hand out
        // one number twice.
        UniqueFd ipv4 = reusable_socket(AF_INET);
        const std::uint16_t port = bind_ipv4(ipv4, 0);
        if (loopback == Loopback::both) {
            UniqueFd ipv6 = reusable_socket(AF_INET6);
            int only = 1;
            if (::setsockopt(ipv6.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0)
                throw failure("IPV6_V6ONLY");
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(port);
            address.sin6_addr = in6addr_loopback;
            if (::bind(ipv6.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                m_sockets.push_back(std::move(ipv6));
            } else if (errno == EADDRINUSE) {
                // Something has this port on ::1 already: this one is not for us.
                passed_over.push_back(std::move(ipv4));
                continue;
            } else if (errno != EADDRNOTAVAIL) {
                // Without IPv6 loopback, "localhost" is 127.0.0.1 alone.
                throw failure("bind ::1");
            }
        }
        m_sockets.push_back(std::move(ipv4));
        m_ports.push_back(port);
    }
}

}  // namespace korvanel::test
