// Builds zip archives in tests and benchmarks with minizip's zip interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

struct zip_item {
  std::string name;
  std::string content;
  std::uint32_t mode = 0;            // Unix mode recorded in the archive (a regular file unless it names
                                     // a type, e.g. 0120777 for a link); 0: made on DOS
  std::uint32_t dos_date = 0x5A8B6C2A;  // 2025-04-11 13:33:20
  bool encrypted_flag = false;       // sets bit 0 of the entry's flag (the data stays plain)
  bool wrong_crc = false;            // stores the data with a CRC-32 that does not match
  bool stored = false;               // no compression
  bool bzip2_label = false;          // method 12 (bzip2) recorded over stored bytes, CRC right
};

// Writes the archive; false when minizip refuses any step.
bool write_zip(const std::string& path, const std::vector<zip_item>& items);

// An entry written byte by byte, for archives minizip's writer will not make:
// any method number, any CRC, zip64 fields.
struct raw_entry {
  std::string name;
  std::string data;                 // the bytes as stored in the archive
  std::uint16_t method = 0;
  std::uint32_t crc = 0;            // as written, right or wrong
  std::uint64_t unpacked_size = 0;  // as written
  // The local header's sizes in a zip64 extra field, as minizip writes them;
  // the central directory keeps its 32-bit fields.
  bool zip64 = false;
  // The central directory's sizes and offset in a zip64 extra field too. The
  // minizip of this system compares those fields with a 64-bit all-ones value
  // and so never reads them: it finds no such entry's data.
  bool zip64_central = false;
};

// The entry stored (method 0) or deflated (8), with its right CRC and size.
raw_entry stored_entry(const std::string& name, const std::string& content);
raw_entry deflated_entry(const std::string& name, const std::string& content);

struct raw_layout {
  bool zip64_end = false;  // a zip64 end record and locator; the plain end record then says 0xFFFF...
  long long counted = -1;  // entry count the end record(s) state; -1: the real count
};

// The archive's bytes: local headers with data, central directory, end records.
std::string raw_zip(const std::vector<raw_entry>& entries, const raw_layout& layout = {});

}  // namespace test_support
