// MD5 over OpenSSL EVP, walking a file in 1 MiB mapped views.
#include "common/file_md5.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <memory>

#include "common/UtilsEx.h"

namespace {

constexpr off_t k_view_size = 1 << 20;  // bounded memory for packages of any size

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
  // An empty file cannot be mapped, so it has no digest: an empty download is never a valid program.
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return {};

  md_ctx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return {};

  for (off_t offset = 0; offset < st.st_size; offset += k_view_size) {
    size_t len = static_cast<size_t>(std::min<off_t>(k_view_size, st.st_size - offset));
    void* view = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, file.fd, offset);
    if (view == MAP_FAILED) return {};
    ::madvise(view, len, MADV_SEQUENTIAL);
    int ok = EVP_DigestUpdate(ctx.get(), view, len);
    ::munmap(view, len);
    if (ok != 1) return {};
  }
  return finish(ctx.get());
}

std::string password_digest(std::string_view bytes) {
  md_ctx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return {};
  if (EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1) return {};
  return finish(ctx.get());
}
