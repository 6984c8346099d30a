// SHA-256 over OpenSSL's EVP interface, and the one text form of a digest that media uploads,
// pairing tokens and the command line share.
//
// Thread rules: a Sha256 belongs to one caller at a time; sha256Hex is pure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvel {

using Sha256Digest = std::array<uint8_t, 32>;

// The digest as 64 lowercase hexadecimal digits, two per byte, in the digest's byte order.
std::string sha256Hex(const Sha256Digest& digest);

// A running SHA-256: fed chunk by chunk, finished once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // Ends the hash; later updates or finishes are a programming error and give an all-zero digest.
  Sha256Digest finish();

  static Sha256Digest of(std::string_view bytes);

 private:
  struct Context;
  Context* context_;
  bool finished_ = false;
};

}  // namespace tarvel
