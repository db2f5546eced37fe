// The key under which the message server counts a client's connections:
// an IPv4 address (an IPv4-mapped IPv6 one included), or the first 64 bits
// of an IPv6 address, the /64 network that one host usually holds whole.
//
// Thread safety: a pure function.
#pragma once

#include <array>

#include <boost/asio/ip/address.hpp>

namespace zentiq {

using SourceKey = std::array<unsigned char, 8>;

SourceKey SourceKeyOf(const boost::asio::ip::address& address);

}  // namespace zentiq
