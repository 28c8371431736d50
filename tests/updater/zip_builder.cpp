// Zip archives for the tests, written through minizip.
#include "tests/updater/zip_builder.h"

#include <minizip/zip.h>
#include <zlib.h>

namespace test_support {

namespace {

// "Version made by": host 3 (Unix) in the high byte, 2.0 in the low byte.
constexpr uLong k_made_on_unix = (3u << 8) | 20u;
constexpr uLong k_made_on_dos = 20u;

}  // namespace

bool write_zip(const std::string& path, const std::vector<zip_item>& items) {
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (zip == nullptr) return false;
  bool ok = true;
  for (const zip_item& item : items) {
    zip_fileinfo info{};
    info.dosDate = item.dos_date;
    const uLong unix_mode = (item.mode & 0170000) != 0 ? item.mode : 0100000 | item.mode;
    info.external_fa = item.mode != 0 ? (unix_mode << 16) : 0;
    if (!item.name.empty() && item.name.back() == '/') {
      info.external_fa = item.mode != 0 ? (static_cast<uLong>(040000 | item.mode) << 16) : 0x10;
    }
    bool raw = item.wrong_crc;
    int method = (item.stored || raw) ? 0 : Z_DEFLATED;
    int opened = zipOpenNewFileInZip4_64(zip, item.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method,
                                         Z_DEFAULT_COMPRESSION, raw ? 1 : 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                         Z_DEFAULT_STRATEGY, nullptr, 0,
                                         item.mode != 0 ? k_made_on_unix : k_made_on_dos,
                                         item.encrypted_flag ? 1 : 0, 0);
    if (opened != ZIP_OK) {
      ok = false;
      break;
    }
    if (!item.content.empty() &&
        zipWriteInFileInZip(zip, item.content.data(), static_cast<unsigned>(item.content.size())) != ZIP_OK) {
      ok = false;
    }
    if (raw) {
      uLong crc = crc32(0, reinterpret_cast<const Bytef*>(item.content.data()),
                        static_cast<uInt>(item.content.size()));
      ok = zipCloseFileInZipRaw64(zip, item.content.size(), crc ^ 0xFFFFFFFFu) == ZIP_OK && ok;
    } else {
      ok = zipCloseFileInZip(zip) == ZIP_OK && ok;
    }
    if (!ok) break;
  }
  return zipClose(zip, nullptr) == ZIP_OK && ok;
}

}  // namespace test_support
