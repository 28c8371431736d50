// Unpacking archives made here with minizip into temporary folders.
#include "updater/Unzipper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <stdexcept>

#include "tests/support/test_support.h"
#include "tests/updater/program_copy.h"
#include "tests/updater/zip_builder.h"

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::temp_dir;
using test_support::write_zip;
using test_support::zip_item;

namespace {

// Returns the text of the exception the action throws, or an empty string when it throws none, so
// a comparison with a text also fails when nothing was thrown.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(Unzipper, an_archive_that_cannot_be_opened_raises_the_loading_error) {
  temp_dir dir;
  test_support::write_file(dir.path() + "/not.zip", "this is not a zip archive");
  // A missing file and a file that is no zip raise the same text, and both do so from the
  // constructor, before any extract.
  for (const std::string& path : {dir.path() + "/missing.zip", dir.path() + "/not.zip"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(error_of([&] { zipper::Unzipper unzipper(path); }), "Error loading zip file!");
  }
}

TEST(Unzipper, an_empty_archive_extracts_nothing_and_reports_no_progress) {
  temp_dir dir;
  ASSERT_TRUE(write_zip(dir.path() + "/empty.zip", {}));
  zipper::Unzipper unzipper(dir.path() + "/empty.zip");
  int calls = 0;
  EXPECT_EQ(unzipper.count_entries(), 0u);
  EXPECT_TRUE(unzipper.extract(dir.path() + "/out", {}, [&](float) { ++calls; }));
  EXPECT_EQ(calls, 0);
  unzipper.close();
  EXPECT_FALSE(unzipper.is_open());
  // A second close must do no harm, as the archive is already shut.
  unzipper.close();
}

TEST(Unzipper, progress_is_reported_before_each_entry_is_written) {
  temp_dir dir;
  ASSERT_TRUE(write_zip(dir.path() + "/p.zip", {{"one.txt", "1"}, {"a/b/two.txt", "22"}, {"three.txt", "333"}}));
  const std::string out = dir.path() + "/out";
  // The names must stand in the order of the archive, because the callback is given only a
  // fraction and finds its entry by counting.
  const char* order[] = {"one.txt", "a/b/two.txt", "three.txt"};
  std::vector<float> fractions;
  std::vector<bool> existed;
  zipper::Unzipper unzipper(dir.path() + "/p.zip");
  ASSERT_TRUE(unzipper.extract(out, {}, [&](float f) {
    // The size of fractions is the index of the entry being announced, so this has to run before
    // the push below: at the third call it is 2, which is "three.txt". After the push it would
    // point one entry too far.
    existed.push_back(fs::exists(out + "/" + order[fractions.size()]));
    fractions.push_back(f);
  }));
  ASSERT_EQ(fractions.size(), 3u);
  EXPECT_FLOAT_EQ(fractions[0], 1.0f / 3.0f);
  EXPECT_FLOAT_EQ(fractions[1], 2.0f / 3.0f);
  // 3/3 is exactly 1, so the last report is compared without tolerance.
  EXPECT_EQ(fractions[2], 1.0f);
  EXPECT_EQ(existed, std::vector<bool>({false, false, false}));
  EXPECT_EQ(read_file(out + "/a/b/two.txt"), "22");
  EXPECT_EQ(read_file(out + "/three.txt"), "333");
}

TEST(Unzipper, folder_entries_and_nested_paths_create_folders_and_overwrite_files) {
  temp_dir dir;
  const std::string out = dir.path() + "/out";
  fs::create_directories(out);
  // The old content is longer than the new one, so an overwrite that did not truncate the file
  // would leave a tail behind "new".
  test_support::write_file(out + "/old.txt", "a much longer old content");
  test_support::write_file(out + "/kept.txt", "not in the package");
  // Only "skin/" has a folder entry; the parents of "deep.txt" must be made from its path. The
  // backslash in "win\style.txt" has to act as a separator.
  ASSERT_TRUE(write_zip(dir.path() + "/f.zip", {{"skin/", ""},
                                                {"skin/updater/pic_1.png", "png"},
                                                {"x/y/z/deep.txt", "deep"},
                                                {"win\\style.txt", "backslash"},
                                                {"old.txt", "new"}}));
  zipper::Unzipper unzipper(dir.path() + "/f.zip");
  // The map sends an entry to another path below the destination, so the file under its own name
  // stays as it was.
  EXPECT_TRUE(unzipper.extract(out, {{"old.txt", "renamed/old.txt"}}));
  EXPECT_TRUE(fs::is_directory(out + "/skin"));
  EXPECT_EQ(read_file(out + "/skin/updater/pic_1.png"), "png");
  EXPECT_EQ(read_file(out + "/x/y/z/deep.txt"), "deep");
  EXPECT_EQ(read_file(out + "/win/style.txt"), "backslash");
  EXPECT_EQ(read_file(out + "/renamed/old.txt"), "new");
  EXPECT_EQ(read_file(out + "/old.txt"), "a much longer old content");
  EXPECT_EQ(read_file(out + "/kept.txt"), "not in the package");

  // Without the map the same entry goes to its own name and replaces the old file.
  zipper::Unzipper again(dir.path() + "/f.zip");
  EXPECT_TRUE(again.extract(out, {}));
  EXPECT_EQ(read_file(out + "/old.txt"), "new");
}

TEST(Unzipper, written_files_carry_the_archive_time_as_local_time_and_its_modes) {
  const char* old_tz = std::getenv("TZ");
  // The value is copied because a later setenv may invalidate the pointer getenv returned.
  std::string saved = old_tz ? old_tz : "";
  // Zip times carry no zone, so the result depends on the local one. In this notation the sign is
  // reversed: CST-8 means eight hours ahead of UTC. It must be set before the extract turns the
  // times into file times.
  setenv("TZ", "CST-8", 1);
  tzset();
  temp_dir dir;
  zip_item program{"bin/tool", "#!/bin/sh\n", 0755};
  zip_item plain{"readme.txt", "text"};
  zip_item secret{"data.cfg", "x", 0600};
  ASSERT_TRUE(write_zip(dir.path() + "/t.zip", {program, plain, secret}));
  zipper::Unzipper unzipper(dir.path() + "/t.zip");
  ASSERT_TRUE(unzipper.extract(dir.path(), {}));
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  // 2025-04-11 13:33:20 at UTC+8 is 05:33:20 UTC.
  std::tm utc{};
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 3 mean April 2025.
  utc.tm_year = 125;
  utc.tm_mon = 3;
  utc.tm_mday = 11;
  utc.tm_hour = 5;
  utc.tm_min = 33;
  utc.tm_sec = 20;
  // timegm reads the fields as UTC whatever TZ says, so the expected value does not depend on the
  // zone just restored.
  const std::time_t expected = timegm(&utc);
  struct stat info {};
  ASSERT_EQ(stat((dir.path() + "/readme.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mtime, expected);
  // Only the modification time comes from the archive; the access time does not.
  EXPECT_NE(info.st_atime, expected);

  ASSERT_EQ(stat((dir.path() + "/bin/tool").c_str(), &info), 0);
  // The mask drops the file type bits that stat returns along with the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  ASSERT_EQ(stat((dir.path() + "/data.cfg").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(Unzipper, archive_faults_raise_their_errors) {
  struct row {
    const char* what;
    zip_item bad;
    std::string error;        // the start of the error text
    std::string left_behind;  // content of the bad entry's file afterwards; "-" when absent
  };
  // An encrypted entry fails when it is opened, and an empty file is left at its target. A wrong
  // CRC-32 shows only after the data is unpacked, and that file is removed again.
  const row rows[] = {
      {"encrypted entry", {"secret.txt", "hidden", 0, 0x5A8B6C2A, true},
       "Error -102 (UNZ_PARAMERROR) opening internal file 'secret.txt' in zip", ""},
      {"CRC-32 mismatch", {"bad.txt", "damaged", 0, 0x5A8B6C2A, false, true},
       "Error, entry 'bad.txt' unpacks to 7 bytes with CRC-32 ", "-"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    temp_dir dir;
    // The bad entry stands between two good ones: the first must be kept, and the last must never
    // be reached, since the error ends the extract.
    ASSERT_TRUE(write_zip(dir.path() + "/x.zip", {{"first.txt", "first"}, r.bad, {"last.txt", "last"}}));
    zipper::Unzipper unzipper(dir.path() + "/x.zip");
    const std::string error = error_of([&] { unzipper.extract(dir.path(), {}); });
    // rfind with position 0 matches only at the start, so the rest of the message may vary.
    EXPECT_EQ(error.rfind(r.error, 0), 0u) << error;
    EXPECT_EQ(read_file(dir.path() + "/first.txt"), "first");
    // The dash is needed because an empty string already stands for a file that exists without
    // content.
    if (r.left_behind == "-") {
      EXPECT_FALSE(fs::exists(dir.path() + "/" + r.bad.name));
    } else {
      EXPECT_EQ(read_file(dir.path() + "/" + r.bad.name), r.left_behind);
    }
    EXPECT_FALSE(fs::exists(dir.path() + "/last.txt"));
  }
}

TEST(Unzipper, minizip_codes_read_as_signed_numbers_with_their_names) {
  // Codes of minizip and of zlib both get their names, and a code known to neither, such as -42,
  // is shown as the bare number.
  const std::pair<int, const char*> rows[] = {
      {0, "0 (UNZ_OK)"},
      {-1, "-1 (UNZ_ERRNO)"},
      {-100, "-100 (UNZ_END_OF_LIST_OF_FILE)"},
      {-102, "-102 (UNZ_PARAMERROR)"},
      {-103, "-103 (UNZ_BADZIPFILE)"},
      {-104, "-104 (UNZ_INTERNALERROR)"},
      {-105, "-105 (UNZ_CRCERROR)"},
      {-3, "-3 (Z_DATA_ERROR)"},
      {-5, "-5 (Z_BUF_ERROR)"},
      {-42, "-42"},
  };
  for (const auto& [code, text] : rows) {
    SCOPED_TRACE(code);
    EXPECT_EQ(zipper::zip_error_text(code), text);
  }
}

TEST(Unzipper, entries_it_cannot_check_to_the_byte_are_refused) {
  using test_support::deflated_entry;
  using test_support::raw_entry;
  using test_support::stored_entry;
  const std::string text = "version 6 of the client\n";
  // Builds an entry whose CRC and unpacked size fit the text, so the method number is what gets it
  // refused.
  auto packed_as = [&](std::uint16_t method) {
    // The method number is what counts; the bytes would be that packer's output.
    raw_entry e = stored_entry("VERSION", "BZh91AY&SY packed bytes");
    e.method = method;
    e.crc = stored_entry("VERSION", text).crc;
    e.unpacked_size = text.size();
    return e;
  };
  // Changing one bit is enough to make the recorded CRC-32 wrong while the data and its size stay
  // right.
  auto flipped = [](raw_entry e) {
    e.crc ^= 1;
    return e;
  };
  // The text has 24 bytes, so the entry claims 23 and the error must quote that recorded size.
  auto one_short = [](raw_entry e) {
    e.unpacked_size -= 1;
    return e;
  };
  struct row {
    const char* what;
    std::vector<raw_entry> entries;
    test_support::raw_layout layout;
    std::string error;        // the start of the error text
    bool nothing_written;     // refused before the first file
  };
  // A method that is not supported, or a wrong entry count, can be seen in the directory, so those
  // archives are refused while the folder is still empty. A wrong CRC or size shows only when the
  // entry is unpacked, and by then "a.txt" may be written. The last braces give the end record:
  // whether it is zip64, and the count it claims in place of the true one.
  const row rows[] = {
      {"bzip2", {stored_entry("a.txt", "a"), packed_as(12)}, {},
       "Error, entry 'VERSION' uses compression method 12 (bzip2); only stored (0) and deflated (8)", true},
      {"LZMA", {stored_entry("a.txt", "a"), packed_as(14)}, {}, "Error, entry 'VERSION' uses compression method 14 (LZMA)",
       true},
      {"Zstandard", {stored_entry("a.txt", "a"), packed_as(93)}, {},
       "Error, entry 'VERSION' uses compression method 93 (Zstandard)", true},
      {"xz", {stored_entry("a.txt", "a"), packed_as(95)}, {}, "Error, entry 'VERSION' uses compression method 95 (xz)",
       true},
      {"unknown method", {packed_as(77)}, {}, "Error, entry 'VERSION' uses compression method 77;", true},
      {"stored, CRC flipped", {stored_entry("a.txt", "a"), flipped(stored_entry("VERSION", text))}, {},
       "Error, entry 'VERSION' unpacks to 24 bytes with CRC-32 ", false},
      {"deflated, CRC flipped", {stored_entry("a.txt", "a"), flipped(deflated_entry("VERSION", text))}, {},
       "Error, entry 'VERSION' unpacks to 24 bytes with CRC-32 ", false},
      {"stored, size one short", {stored_entry("a.txt", "a"), one_short(stored_entry("VERSION", text))}, {},
       "Error, entry 'VERSION' unpacks to 23 bytes", false},
      {"end record counts 2 of 3",
       {stored_entry("a.txt", "a"), stored_entry("b.txt", "b"), stored_entry("VERSION", text)}, {false, 2},
       "Error, the central directory holds more entries than the 2 its end record counts", true},
      {"end record counts 4 of 3",
       {stored_entry("a.txt", "a"), stored_entry("b.txt", "b"), stored_entry("VERSION", text)}, {false, 4},
       "Error, the entry list ends after 3 entries", true},
      {"zip64 end record counts 1 of 2", {stored_entry("a.txt", "a"), stored_entry("VERSION", text)}, {true, 1},
       "Error, the central directory holds more entries than the 1 its end record counts", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    temp_dir dir;
    const std::string out = dir.path() + "/out";
    fs::create_directories(out);
    test_support::write_file(dir.path() + "/p.zip", test_support::raw_zip(r.entries, r.layout));
    zipper::Unzipper unzipper(dir.path() + "/p.zip");
    unzipper.set_strict_writes(true);
    const std::string error = error_of([&] { unzipper.extract(out, {}); });
    EXPECT_EQ(error.rfind(r.error, 0), 0u) << error;
    // The faulty entry must leave no file in any row, even where the entry before it was written.
    EXPECT_FALSE(fs::exists(out + "/VERSION"));
    if (r.nothing_written) {
      EXPECT_TRUE(fs::is_empty(out));
    }
  }
}

TEST(Unzipper, zip64_archives_unpack_and_check_like_any_other) {
  using test_support::raw_entry;
  auto zip64 = [](raw_entry e) {
    e.zip64 = true;
    return e;
  };
  // A long run of one byte deflates to very little, so the packed and unpacked sizes are far apart
  // and mixing them up would show.
  const std::string big(300000, 'x');
  const std::vector<raw_entry> entries = {zip64(test_support::stored_entry("a.txt", "stored")),
                                          zip64(test_support::deflated_entry("dir/b.txt", big)),
                                          test_support::deflated_entry("c.txt", "plain entry")};
  // An entry's zip64 fields and a zip64 end record are independent of each other, so the entries
  // are tried with both kinds of end record.
  for (bool zip64_end : {false, true}) {
    SCOPED_TRACE(zip64_end ? "zip64 end record" : "plain end record");
    // Sizes only in the central directory's zip64 field: this minizip cannot
    // find the data, so the archive is refused, never written wrong.
    {
      temp_dir dir;
      raw_entry wide = zip64(test_support::stored_entry("a.txt", "stored"));
      wide.zip64_central = true;
      test_support::write_file(dir.path() + "/w.zip", test_support::raw_zip({wide}, {zip64_end}));
      zipper::Unzipper unzipper(dir.path() + "/w.zip");
      unzipper.set_strict_writes(true);
      EXPECT_EQ(error_of([&] { unzipper.extract(dir.path() + "/out", {}); }),
                "Error -103 (UNZ_BADZIPFILE) opening internal file 'a.txt' in zip");
    }
    temp_dir dir;
    test_support::write_file(dir.path() + "/p.zip", test_support::raw_zip(entries, {zip64_end}));
    zipper::Unzipper unzipper(dir.path() + "/p.zip");
    unzipper.set_strict_writes(true);
    // "stored" has 6 bytes and "plain entry" 11, so the sum is 300017 bytes unpacked, not the size
    // in the archive.
    EXPECT_EQ(unzipper.unpacked_size(), 6u + big.size() + 11u);
    EXPECT_TRUE(unzipper.extract(dir.path() + "/out", {}));
    EXPECT_EQ(read_file(dir.path() + "/out/a.txt"), "stored");
    EXPECT_EQ(read_file(dir.path() + "/out/dir/b.txt"), big);
    EXPECT_EQ(read_file(dir.path() + "/out/c.txt"), "plain entry");
  }
}

TEST(Unzipper, a_target_that_cannot_be_written_is_skipped_unless_writes_are_strict) {
  temp_dir dir;
  const std::string out = dir.path() + "/out";
  // A folder with the name of an entry cannot be opened for writing, not even by root.
  fs::create_directories(out + "/in_the_way.txt");
  // Root may write to a read-only file, so the locked file is set up and checked only for other
  // users.
  const bool root = geteuid() == 0;
  if (!root) {
    test_support::write_file(out + "/locked.txt", "old");
    fs::permissions(out + "/locked.txt", fs::perms::owner_read);
  }
  test_support::program_copy busy(out + "/program");
  ASSERT_TRUE(write_zip(dir.path() + "/w.zip", {{"in_the_way.txt", "new"},
                                                {"locked.txt", "new"},
                                                {"program", "new"},
                                                {"written.txt", "new"}}));
  {
    zipper::Unzipper unzipper(dir.path() + "/w.zip");
    std::vector<float> fractions;
    EXPECT_TRUE(unzipper.extract(out, {}, [&](float f) { fractions.push_back(f); }));
    // Skipped entries are reported as well, so the progress still runs through all four.
    EXPECT_EQ(fractions.size(), 4u);
  }
  EXPECT_TRUE(fs::is_directory(out + "/in_the_way.txt"));
  if (!root) {
    EXPECT_EQ(read_file(out + "/locked.txt"), "old");
  }
  EXPECT_NE(read_file(out + "/program"), "new");
  // This entry comes last, which shows that the extract went on after the targets it could not
  // write.
  EXPECT_EQ(read_file(out + "/written.txt"), "new");

  zipper::Unzipper strict(dir.path() + "/w.zip");
  strict.set_strict_writes(true);
  // The system's reason comes along, so a full disk can be told from other faults.
  try {
    strict.extract(out, {});
    ADD_FAILURE() << "a strict extract wrote over a folder";
  } catch (const std::system_error& e) {
    // The folder belongs to the first entry, so a strict extract stops there and the code is the
    // one for a folder, not one from the later targets.
    EXPECT_EQ(e.code().value(), EISDIR);
    EXPECT_EQ(std::string(e.what()).rfind("Error writing '" + out + "/in_the_way.txt'", 0), 0u) << e.what();
  }
}

TEST(Unzipper, names_that_climb_out_are_refused_before_anything_is_written) {
  // The names climb with either separator, from the start or from the middle, or begin at a root
  // or a drive. "x/.." would end at the destination itself and is refused all the same.
  const char* climbing[] = {"../evil.txt",       "a/../../evil.txt", "/tmp/abs.txt", "\\abs.txt",
                            "C:\\evil.txt",      "a\\..\\..\\evil.txt", "..",      "x/.."};
  for (const char* name : climbing) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(zipper::entry_name_is_contained(name));
    temp_dir dir;
    // The destination lies two levels down, so a climb of one level would put "evil.txt" in "sub",
    // still inside the temporary folder where the checks below can find it.
    const std::string out = dir.path() + "/sub/out";
    fs::create_directories(out);
    // The good entry comes first, so an empty folder afterwards proves that the names are checked
    // before the first write.
    ASSERT_TRUE(write_zip(dir.path() + "/c.zip", {{"good.txt", "good"}, {name, "evil"}}));
    zipper::Unzipper unzipper(dir.path() + "/c.zip");
    int calls = 0;
    EXPECT_EQ(error_of([&] { unzipper.extract(out, {}, [&](float) { ++calls; }); }),
              std::string("Error, entry name '") + name + "' leaves the destination");
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(fs::is_empty(out));
    EXPECT_FALSE(fs::exists(dir.path() + "/sub/evil.txt"));
    EXPECT_FALSE(fs::exists(dir.path() + "/evil.txt"));
  }
  // An alternative name is checked the same way.
  temp_dir dir;
  ASSERT_TRUE(write_zip(dir.path() + "/a.zip", {{"good.txt", "good"}}));
  zipper::Unzipper unzipper(dir.path() + "/a.zip");
  EXPECT_NE(error_of([&] { unzipper.extract(dir.path() + "/out", {{"good.txt", "../good.txt"}}); }), "");

  // Two dots count only as a whole path part, so "..hidden" and "a/b.." are ordinary names. A
  // trailing slash marks a folder, and the colon in "ab:c" does not follow a single drive letter.
  for (const char* name : {"a/..b/c.txt", "..hidden", "a/b..", "dir/", "ab:c"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(zipper::entry_name_is_contained(name));
  }
}

TEST(Unzipper, links_and_special_entries_are_refused_before_anything_is_written) {
  struct row {
    const char* what;
    test_support::zip_item item;
  };
  // The leading octal digits are the Unix file type: 0120000 is a symbolic link, 010000 a pipe and
  // 060000 a block device. The content of a link entry is its target. A link that stays inside the
  // destination is refused too.
  const row rows[] = {
      {"link out of the destination", {"lib", "../../..", 0120777}},
      {"link inside the destination", {"current", "lib", 0120777}},
      {"pipe", {"pipe", "", 010644}},
      {"device", {"disk", "", 060600}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    temp_dir dir;
    const std::string out = dir.path() + "/out";
    fs::create_directories(out);
    // With a link named "lib" unpacked first, "lib/x.txt" would be written through it to wherever
    // it points.
    ASSERT_TRUE(write_zip(dir.path() + "/s.zip", {{"good.txt", "good"}, r.item, {"lib/x.txt", "x"}}));
    zipper::Unzipper unzipper(dir.path() + "/s.zip");
    int calls = 0;
    EXPECT_EQ(error_of([&] { unzipper.extract(out, {}, [&](float) { ++calls; }); }),
              "Error, entry '" + r.item.name + "' is a link or special file");
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(fs::is_empty(out));
  }
}

TEST(Unzipper, a_strict_extract_refuses_an_entry_list_that_ends_early) {
  temp_dir dir;
  const std::string package = dir.path() + "/d.zip";
  ASSERT_TRUE(write_zip(package, {{"one.txt", "1"}, {"two.txt", "2"}, {"three.txt", "3"}}));
  // Damage the second central-directory header: the walk stops after the first entry.
  std::string bytes = read_file(package);
  // These four bytes open each central-directory header. The length is given so that the string
  // holds exactly these four bytes, and the next search starts behind the first match.
  std::size_t first = bytes.find(std::string("PK\x01\x02", 4));
  std::size_t second = bytes.find(std::string("PK\x01\x02", 4), first + 4);
  ASSERT_NE(second, std::string::npos);
  // The third byte of the signature is overwritten, so the second header is no longer recognised,
  // while the end record still counts three entries.
  bytes[second + 2] = 'X';
  test_support::write_file(package, bytes);

  {
    zipper::Unzipper lenient(package);
    // Without strict writes the entries found before the damage are unpacked and the call still
    // reports success.
    EXPECT_TRUE(lenient.extract(dir.path() + "/lenient", {}));
    EXPECT_EQ(read_file(dir.path() + "/lenient/one.txt"), "1");
    EXPECT_FALSE(fs::exists(dir.path() + "/lenient/two.txt"));
  }
  zipper::Unzipper strict(package);
  strict.set_strict_writes(true);
  const std::string out = dir.path() + "/strict";
  fs::create_directories(out);
  // Strict mode compares the one entry it can reach with the three recorded, and does so before
  // writing, so not even "one.txt" appears.
  EXPECT_EQ(error_of([&] { strict.extract(out, {}); }), "Error, the entry list ends after 1 entries");
  EXPECT_TRUE(fs::is_empty(out));

  // An archive without entries is whole.
  ASSERT_TRUE(write_zip(dir.path() + "/empty.zip", {}));
  zipper::Unzipper empty(dir.path() + "/empty.zip");
  empty.set_strict_writes(true);
  // Zero entries found match zero recorded, so the count check must not take an empty archive for
  // one that ends early.
  EXPECT_TRUE(empty.extract(out, {}));
}
