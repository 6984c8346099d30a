#include "media/Sha256.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace tarvel {

std::string sha256Hex(const Sha256Digest& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t byte : digest) {
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0f]);
  }
  return out;
}

struct Sha256::Context {
  EVP_MD_CTX* md = nullptr;
};

Sha256::Sha256() : context_(new Context) {
  context_->md = EVP_MD_CTX_new();
  // Without a context or the digest nothing can be hashed; a hash that silently matched nothing
  // would make every upload look corrupt, so this is an error the caller must see.
  if (!context_->md || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(context_->md);
    delete context_;
    throw std::runtime_error("OpenSSL could not start a SHA-256");
  }
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(context_->md);
  delete context_;
}

void Sha256::update(const void* data, std::size_t size) {
  if (finished_ || size == 0) return;
  EVP_DigestUpdate(context_->md, data, size);
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  if (finished_) return digest;
  finished_ = true;
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->md, digest.data(), &length);
  return digest;
}

Sha256Digest Sha256::of(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish();
}

}  // namespace tarvel
