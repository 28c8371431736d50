// File and byte digests against OpenSSL's one-shot MD5 of the same bytes.
#include "common/file_md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <random>

#include "common/UtilsEx.h"
#include "tests/support/test_support.h"

namespace {

// Compares file_md5 and password_digest with known digests and with what OpenSSL computes over the
// same bytes in reference_md5. The file tests write content to a temporary folder and pass its
// path as UTF-16. Digests are 32 lower-case hex digits, and a file that cannot be digested gives
// an empty string.
std::string reference_md5(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &len, EVP_md5(), nullptr);
  char hex[33];
  // Each call writes two digits and a NUL, and the next pair overwrites that NUL; the last one
  // lands in hex[32], hence 33 characters. "%02x" keeps a leading zero.
  for (unsigned i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return std::string(hex, 32);
}

std::string random_bytes(size_t n, unsigned seed) {
  // The standard fixes the sequence of mt19937 for a given seed, so a failing size can be repeated
  // with the same bytes.
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

}  // namespace

TEST(file_md5, digests_whole_file_across_view_boundaries) {
  test_support::temp_dir dir;
  const size_t mib = 1 << 20;
  // One byte below, at and above 1 MiB, then whole multiples and a last part that is not full.
  const size_t sizes[] = {1, 1000, mib - 1, mib, mib + 1, 3 * mib, 5 * mib + 12345};
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    std::string bytes = random_bytes(n, static_cast<unsigned>(n));
    std::string path = dir.path() + "/f.bin";
    test_support::write_file(path, bytes);
    std::string got = file_md5(utf8_to_wide(path));
    EXPECT_EQ(got, reference_md5(bytes));
  }
}

TEST(file_md5, known_digest_and_text_form) {
  test_support::temp_dir dir;
  std::string path = dir.path() + "/abc.txt";
  test_support::write_file(path, "abc");
  EXPECT_EQ(file_md5(utf8_to_wide(path)), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(file_md5, empty_missing_and_unreadable_give_empty) {
  test_support::temp_dir dir;
  std::string empty = dir.path() + "/empty";
  test_support::write_file(empty, "");
  // An empty file gives no digest at all, whereas password_digest("") below returns the MD5 of
  // zero bytes.
  EXPECT_EQ(file_md5(utf8_to_wide(empty)), "");
  EXPECT_EQ(file_md5(utf8_to_wide(dir.path() + "/missing")), "");
  EXPECT_EQ(file_md5(utf8_to_wide(dir.path())), "");  // a folder is not a file
  // Root may read a file whatever its mode, so the check would fail there.
  if (::geteuid() != 0) {
    std::string locked = dir.path() + "/locked";
    test_support::write_file(locked, "x");
    ::chmod(locked.c_str(), 0);
    EXPECT_EQ(file_md5(utf8_to_wide(locked)), "");
  }
}

TEST(file_md5, chinese_file_name) {
  test_support::temp_dir dir;
  std::string path = dir.path() + "/升级包.zip";
  test_support::write_file(path, "abc");
  EXPECT_EQ(file_md5(utf8_to_wide(path)), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(password_digest, lower_case_32_digits_with_leading_zeros) {
  EXPECT_EQ(password_digest(""), "d47674ac2c7e54972b55dccb0338e717");
  EXPECT_EQ(password_digest("123456"), "e14fcd72fc01736928c70c08a0328de5");
  // "27" hashes to a digest that starts with a zero digit.
  std::string d = password_digest("27");
  EXPECT_EQ(d, reference_md5("27"));
  EXPECT_EQ(d[0], '0');
  EXPECT_EQ(d.size(), 32u);
  EXPECT_EQ(d.find_first_not_of("0123456789abcdef"), std::string::npos);
}
