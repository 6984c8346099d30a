/*
 * Fills sixteen bytes with randomness, stamps the fixed UUID bits over them, then prints them as
 * hyphenated hex.
 */
#include "runtime/Uuid.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <random>

namespace tarvel {

std::string newUUIDString() {
  std::array<uint8_t, 16> b{};
  size_t filled = 0;
  // A short read moves filled on and EINTR leaves it alone, so both go round again for the rest.
  while (filled < b.size()) {
    ssize_t n = ::getrandom(b.data() + filled, b.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // No getrandom (a very old kernel): the library's own non-deterministic source.
      std::random_device device;
      for (size_t i = filled; i < b.size(); ++i) b[i] = static_cast<uint8_t>(device());
      filled = b.size();
    }
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  // The top bits become 10: 0xFF turns into 0xBF.
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Groups of 8-4-4-4-12 digits: 32 plus 4 hyphens fill the 36 reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[b[i] >> 4]);
    out.push_back(digits[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace tarvel
