// The update package's unpacker: writes every entry of a zip archive below a
// folder, creating folders, setting file times and modes, reporting progress.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace zipper {

struct ZipEntry {
  std::string name;       // as stored, separators as stored
  std::string timestamp;  // "Y-M-D h:m:s", month from 0 as minizip gives it
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t dos_date = 0;  // date high 16 bits, time low 16 bits, local time
  std::int32_t second = 0, minute = 0, hour = 0, day = 0, month = 0, year = 0;
  std::uint32_t mode = 0;  // permission bits when the archive was made on Unix, else 0
  bool special = false;    // a link, device or pipe recorded by a Unix archiver
  std::uint16_t method = 0;  // compression method: 0 stored, 8 deflated, others refused
  std::uint32_t crc = 0;     // CRC-32 of the unpacked bytes, from the central directory

  bool valid() const { return !name.empty(); }
};

// Share of entries begun so far, in (0, 1]; called before each entry is written.
using progress_callback = std::function<void(float)>;

// The permission bits a written file gets, from its name as written below the
// destination ("/" separators) and the bits the archive recorded (0 when it
// recorded none). 0 leaves the file as created.
using mode_chooser = std::function<std::uint32_t(const std::string& name, std::uint32_t archive_mode)>;

// The archive is refused whole for one of its entries: a name that leaves the
// destination, or a link or other special file.
struct refused_entry : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The archive is damaged or packed in a way this unpacker does not read: an
// entry with a compression method other than stored or deflated, unpacked
// bytes that do not match the entry's CRC-32 or size, or a central directory
// that disagrees with the end record on the number of entries.
struct damaged_archive : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A minizip or zlib result code as a signed number with its name, e.g.
// "-103 (UNZ_BADZIPFILE)"; a code without a name is the number alone.
std::string zip_error_text(int code);

// One archive, opened by the constructor, used for one extract, on one thread.
// Every failure that ends an extract is a std::runtime_error (folder creation:
// std::filesystem::filesystem_error); nothing is caught here.
class Unzipper {
 public:
  // Throws "Error loading zip file!" when the archive cannot be opened.
  explicit Unzipper(const std::string& archive_path);
  ~Unzipper();
  Unzipper(const Unzipper&) = delete;
  Unzipper& operator=(const Unzipper&) = delete;

  // Writes every valid entry below `destination` ("" = the current folder);
  // entries in `alternative_names` are written under the mapped name. Before
  // anything is written, an entry name that would land outside the destination
  // (a ".." component, a leading separator, a drive) or a link or other special
  // entry throws refused_entry, and an entry packed with any method but stored
  // or deflated throws damaged_archive; the archive is refused whole. An entry
  // whose unpacked bytes do not match its CRC-32 and size throws
  // damaged_archive once read, and its file is removed. A target file that
  // cannot be opened or written is skipped silently unless strict writes are
  // on, in which case it throws std::system_error with the system's reason, and
  // an entry list that ends before the end record's count, or a central
  // directory holding more entries than that count, throws damaged_archive
  // before anything is written.
  // Returns true whenever it returns normally.
  bool extract(const std::string& destination, const std::map<std::string, std::string>& alternative_names,
               const progress_callback& progress = {});

  // The installation must not report a partial unpack as success: with strict
  // writes an entry that cannot be written ends extract with an exception.
  void set_strict_writes(bool strict) { strict_writes_ = strict; }
  // Without a chooser a file gets the archive's bits, or stays as created.
  void set_mode_chooser(mode_chooser chooser) { mode_chooser_ = std::move(chooser); }

  std::size_t count_entries();
  // The sum of the entries' unpacked sizes as the central directory states them.
  std::uint64_t unpacked_size();
  void close();
  bool is_open() const { return open_; }

  class Impl;

 private:
  std::string password_;  // always empty: Debian's minizip opens no encrypted entry
  std::string archive_name_;
  bool open_ = false;
  bool strict_writes_ = false;
  mode_chooser mode_chooser_;
  std::shared_ptr<Impl> impl_;
};

// Sets the file's last-write time from a DOS date taken as local time; the
// access time stays. Does nothing when the file cannot be reached.
void set_file_date(const std::string& path, std::uint32_t dos_date);

// True when `name` stays below the folder it is joined to: no "..", no
// leading separator, no drive, with "/" and "\" both counting as separators.
bool entry_name_is_contained(const std::string& name);

}  // namespace zipper
