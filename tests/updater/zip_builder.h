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
};

// Writes the archive; false when minizip refuses any step.
bool write_zip(const std::string& path, const std::vector<zip_item>& items);

}  // namespace test_support
