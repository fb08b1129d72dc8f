#pragma once

// Loopback ports for processes that a test starts and that bind a port number given to
// them (engines, the program's engine): reserved, not merely found free.
//
// A port found free by binding port 0 and closing the socket again is free only at that
// moment. Until the process it is meant for binds it, the kernel may hand the same number
// to the next bind to port 0 (the second port of the same engine, another test's engine)
// or to any outgoing connection on the machine, and the process then cannot bind it.
//
// A reservation is a socket bound to the loopback address with SO_REUSEADDR that never
// listens. While it is open, the kernel gives its port to no bind to port 0 and to no
// outgoing connection, so no two reservations share a port either. A listener that asks
// for the port by its number with SO_REUSEADDR, as the engine, Node.js and our own servers
// do, still binds it, also again after a restart; a connection to it is refused while
// nothing listens there. What it cannot stop is another program that asks for that very
// number with SO_REUSEADDR of its own accord.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/unique_fd.h"

namespace korvanel::test {

class PortReservation {
public:
    enum class Loopback {
        // 127.0.0.1.
        ipv4,
        // 127.0.0.1 and ::1 (where the machine has it): for a port reached as "localhost".
        both,
    };

    // `count` distinct ports, all held until the reservation is destroyed.
    explicit PortReservation(std::size_t count = 1, Loopback loopback = Loopback::ipv4);
    PortReservation(PortReservation&&) noexcept = default;
    PortReservation& operator=(PortReservation&&) noexcept = default;

    std::uint16_t port(std::size_t index = 0) const { return m_ports.at(index); }
    const std::vector<std::uint16_t>& ports() const { return m_ports; }

private:
    std::vector<UniqueFd> m_sockets;
    std::vector<std::uint16_t> m_ports;
};

}  // namespace korvanel::test
