/*
 * Computes SHA-256 digests as lower-case hex text, through OpenSSL's EVP interface. Bytes go in
 * through any number of update() calls and finishHex() closes the digest; the string and file
 * helpers run that sequence for their callers. One flag marks both a finished digest and one that
 * could not be set up.
 */
#include "platform/net/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/os_error.h"

namespace net {
namespace {

constexpr size_t kDigestHexChars = 64;
constexpr size_t kFileBlockBytes = size_t{1} << 20;

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
  bool finished = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  if (state_->context == nullptr ||
      EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
    // Only an allocation failure gets here; a digest that cannot be made must not pass as
    // a match, and finishHex() then returns an empty text that equals no hex digest.
    state_->finished = true;
  }
}

Sha256::~Sha256() {
  // Freeing a null context does nothing, so this also holds after a failed set-up.
  EVP_MD_CTX_free(state_->context);
}

void Sha256::update(std::string_view bytes) {
  if (state_->finished || bytes.empty()) return;
  EVP_DigestUpdate(state_->context, bytes.data(), bytes.size());
}

std::string Sha256::finishHex() {
  if (state_->finished) return "";
  // Set before finalising, so a second call returns an empty text and later updates are ignored.
  state_->finished = true;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->context, digest, &length) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0xa3 becomes "a3", and 32 digest bytes give 64 characters.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0f]);
  }
  return hex;
}

std::string sha256Hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.finishHex();
}

// Reads in blocks, so memory use does not grow with the file. An empty file yields the digest of
// no bytes, not an error.
base::Result<std::string> sha256HexOfFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::os_error("open", path, errno));
  Sha256 digest;
  std::vector<char> block(kFileBlockBytes);
  while (true) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      // close() may overwrite errno, so the cause is saved first.
      const int saved = errno;
      ::close(fd);
      return std::unexpected(base::os_error("read", path, saved));
    }
    if (got == 0) break;
    digest.update(std::string_view(block.data(), static_cast<size_t>(got)));
  }
  ::close(fd);
  return digest.finishHex();
}

// Accepts upper case too, while finishHex() writes lower case; a plain text comparison of the two
// needs matching case.
bool isSha256Hex(std::string_view text) {
  if (text.size() != kDigestHexChars) return false;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace net
