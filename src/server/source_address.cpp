/*
 * Reduces a client address to eight bytes, so that an IPv4 client gets the same key over an IPv4
 * or a dual-stack IPv6 socket.
 */
#include "server/source_address.h"

#include <algorithm>

namespace zentiq {

SourceKey SourceKeyOf(const boost::asio::ip::address& address) {
  SourceKey source{};
  if (address.is_v4() || (address.is_v6() && address.to_v6().is_v4_mapped())) {
    const auto v4 = address.is_v4() ? address.to_v4().to_bytes()
                                    : boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6())
                                          .to_bytes();
    // Address bytes a, b, c, d give the key a, b, c, d, 0, 0, 0, 4.
    std::copy(v4.begin(), v4.end(), source.begin());
    source[7] = 4;  // never the first 64 bits of a global IPv6 address
    return source;
  }
  const auto v6 = address.to_v6().to_bytes();
  std::copy_n(v6.begin(), source.size(), source.begin());
  return source;
}

}  // namespace zentiq
