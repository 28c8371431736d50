// MD5 over OpenSSL EVP, reading a file in 1 MiB blocks.
#include "common/file_md5.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <memory>

#include "common/UtilsEx.h"

namespace {

// Bounded memory for packages of any size. Plain reads into one reused block
// with sequential read-ahead beat mapping a view per block (no page-table
// set-up and tear-down per MiB).
constexpr size_t k_block_size = 1 << 20;

struct md_ctx_deleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using md_ctx = std::unique_ptr<EVP_MD_CTX, md_ctx_deleter>;

std::string to_hex(const unsigned char* digest, unsigned len) {
  static const char k_digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out += k_digits[digest[i] >> 4];
    out += k_digits[digest[i] & 0x0f];
  }
  return out;
}

std::string finish(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &len) != 1 || len != 16) return {};
  return to_hex(digest, len);
}

struct fd_closer {
  int fd;
  ~fd_closer() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string file_md5(const std::u16string& path) {
  fd_closer file{::open(wide_to_utf8(path).c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return {};
  struct stat st{};
  // An empty file has no digest: callers treat it like a missing one.
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return {};
  ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  md_ctx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return {};

  std::unique_ptr<unsigned char[]> block(new unsigned char[k_block_size]);
  off_t total = 0;
  for (;;) {
    ssize_t got = ::read(file.fd, block.get(), k_block_size);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (got == 0) break;
    if (EVP_DigestUpdate(ctx.get(), block.get(), static_cast<size_t>(got)) != 1) return {};
    total += got;
  }
  // Emptied since it was opened: still no digest of zero bytes.
  if (total == 0) return {};
  return finish(ctx.get());
}

std::string password_digest(std::string_view bytes) {
  md_ctx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return {};
  if (EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1) return {};
  return finish(ctx.get());
}
