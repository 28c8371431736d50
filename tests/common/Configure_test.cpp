// Reading, repairing and writing "cfg.xml": its exact bytes, the digest rule,
// and writers and readers racing on the file.
#include "common/Configure.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/UtilsEx.h"
#include "common/file_md5.h"
#include "common/xml_document.h"
#include "platform/code_page.h"
#include "tests/support/test_support.h"

namespace {

// The path is spelled out by hand instead of being asked from Configure::file_path(), so the first
// test can hold the two against each other.
std::string cfg_path(const test_support::temp_appdata& appdata) {
  return appdata.path() + "/lumo/Student/Configure/cfg.xml";
}

// Must run before the Configure under test is constructed, because the constructor already reads
// the file and may rewrite it. The folder is made here, as no Configure has created it yet.
void write_cfg(const test_support::temp_appdata& appdata, const std::string& bytes) {
  std::filesystem::create_directories(appdata.path() + "/lumo/Student/Configure");
  test_support::write_file(cfg_path(appdata), bytes);
}

// The values go in as they are, without XML escaping, so a caller with special characters passes
// them already escaped, such as "old pass&amp;". The result is compared byte for byte, which makes
// line ends and attribute order part of the check.
std::string cfg_bytes(const std::string& remember, const std::string& name, const std::string& pwd,
                      const std::string& version) {
  return "<lumo>\r\n<login remember=\"" + remember + "\" name=\"" + name + "\" pwd=\"" + pwd +
         "\"/>\r\n<updater version=\"" + version + "\"/>\r\n</lumo>\r\n";
}

std::u16string wide(const std::string& utf8) { return utf8_to_wide(utf8); }

}  // namespace

// Constructing the object is enough to create the folders and the file; no setter or save is
// called. All four values start out empty or "0".
TEST(Configure, first_use_creates_folders_and_a_complete_file) {
  test_support::temp_appdata appdata;
  Configure cfg;
  EXPECT_EQ(test_support::read_file(cfg_path(appdata)), cfg_bytes("0", "", "", ""));
  EXPECT_FALSE(cfg.remember());
  EXPECT_EQ(cfg.name(), u"");
  EXPECT_EQ(cfg.pwd(), u"");
  EXPECT_EQ(cfg.get_version(), u"");
  EXPECT_EQ(Configure::file_path(), wide(cfg_path(appdata)));

  struct stat st{};
  ASSERT_EQ(::stat(cfg_path(appdata).c_str(), &st), 0);
  // The mask drops the file type bits. What remains must be exactly 0600: read and write for the
  // owner, nothing for the group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the file is left in the folder.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(appdata.path() + "/lumo/Student/Configure")) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(Configure, singleton_instance_loads_once) {
  test_support::temp_appdata appdata;
  Configure* a = Configure::instance();
  EXPECT_EQ(a, Configure::instance());
  EXPECT_TRUE(std::filesystem::exists(cfg_path(appdata)));
}

TEST(Configure, complete_files_load_untouched) {
  const std::string digest = password_digest("secret");
  const std::string cases[] = {
      cfg_bytes("1", "13800000000", digest, "4"),
      // No pwd at all: an empty password, and the file stays as it is.
      "<lumo>\r\n<login remember=\"1\" name=\"13800000000\"/>\r\n<updater version=\"4\"/>\r\n</lumo>\r\n",
      // A declaration, comments, indentation, other attribute orders and
      // elements this program does not know.
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- kept -->\n<lumo>\n  <extra a=\"b\"/>\n"
      "  <login pwd='" + digest + "' name=\"13800000000\"   remember=\"1\"></login>\n"
      "  <!-- between -->\n  <other/>\n  <updater version=\"4\" more=\"x\"/>\n</lumo>\n",
  };
  // The cases differ in layout but carry the same remember, name and version, so one set of
  // expectations fits them all. The file is read twice, by the constructor and by load(), and
  // neither may rewrite it.
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes);
    test_support::temp_appdata appdata;
    write_cfg(appdata, bytes);
    Configure cfg;
    EXPECT_TRUE(cfg.load());
    EXPECT_TRUE(cfg.remember());
    EXPECT_EQ(cfg.name(), u"13800000000");
    EXPECT_EQ(cfg.get_version(), u"4");
    EXPECT_EQ(test_support::read_file(cfg_path(appdata)), bytes);
  }
}

// The constructor alone does the repair. In the truncated case remember="1" is complete in the
// text, yet the cut inside the name makes the whole file unreadable, so nothing of it is kept and
// remember is written as "0".
TEST(Configure, damaged_files_are_repaired_with_what_was_read) {
  struct repair_case {
    std::string bytes;
    std::string repaired;
  };
  // A real digest is needed here: a clear password would be changed by the repairing write, and
  // the expected bytes would no longer match the input.
  const std::string digest = password_digest("pw");
  const repair_case cases[] = {
      {"", cfg_bytes("0", "", "", "")},
      {"not xml at all", cfg_bytes("0", "", "", "")},
      {"<lumo>\r\n<login remember=\"1\" name=\"138", cfg_bytes("0", "", "", "")},
      {"<other/>", cfg_bytes("0", "", "", "")},
      {"<lumo></lumo>", cfg_bytes("0", "", "", "")},
      // updater is looked for after login only: the login values are kept
      // and the version is written empty.
      {"<lumo>\r\n<updater version=\"4\"/>\r\n<login remember=\"1\" name=\"a\" pwd=\"" + digest + "\"/>\r\n</lumo>\r\n",
       cfg_bytes("1", "a", digest, "")},
      {"<lumo><login remember=\"1\" name=\"b\" pwd=\"" + digest + "\"/></lumo>", cfg_bytes("1", "b", digest, "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    test_support::temp_appdata appdata;
    write_cfg(appdata, c.bytes);
    Configure cfg;
    EXPECT_EQ(test_support::read_file(cfg_path(appdata)), c.repaired);
  }
}

// The flag is true when the leading number is above 0, not merely different from 0: " +3x" reads
// as 3 and is true, while "-1" is false. Text without digits, an empty value and a missing
// attribute are all false.
TEST(Configure, remember_reads_leading_digits) {
  struct flag_case {
    std::string attribute;  // the whole remember="..." text, or nothing
    bool remember;
  };
  const flag_case cases[] = {
      {"remember=\"1\"", true},   {"remember=\"2\"", true},   {"remember=\" +3x\"", true}, {"remember=\"007\"", true},
      {"remember=\"0\"", false},  {"remember=\"-1\"", false}, {"remember=\"abc\"", false}, {"remember=\"\"", false},
      {"remember=\"-0\"", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attribute);
    test_support::temp_appdata appdata;
    write_cfg(appdata, "<lumo><login " + c.attribute + " name=\"n\"/><updater version=\"\"/></lumo>");
    Configure cfg;
    EXPECT_EQ(cfg.remember(), c.remember);
  }
}

// The name "&amp; &#65;" must come back as those very characters and not as "& A", so the
// ampersand itself has to be escaped on writing.
TEST(Configure, special_characters_in_name_survive) {
  const std::u16string names[] = {u"Tom & \"Jerry\"", u"<a href='x'>", u"&amp; &#65;", u"\u5F20\u4E09 \U0001F600"};
  for (const auto& name : names) {
    SCOPED_TRACE(wide_to_utf8(name));
    test_support::temp_appdata appdata;
    {
      // The block ends this object before the next one is built, so `again` can know the name only
      // from the file.
      Configure cfg;
      ASSERT_TRUE(cfg.set_login(true, name, u"pw"));
    }
    Configure again;
    EXPECT_EQ(again.name(), name);
    EXPECT_EQ(test_support::read_file(cfg_path(appdata)),
              cfg_bytes("1", wide_to_utf8(xml_document::escape_attribute(name)), password_digest("pw"), ""));
  }
}

// The blocks share one file and depend on their order: each new Configure starts from what the
// block before it wrote.
TEST(Configure, password_is_kept_only_as_a_digest_when_remembered) {
  test_support::temp_appdata appdata;
  const std::string digest = password_digest("secret");
  {
    Configure cfg;
    ASSERT_TRUE(cfg.set_login(true, u"13800000000", u"secret"));
    EXPECT_EQ(cfg.pwd(), wide(digest));
    EXPECT_TRUE(cfg.password_is_digest());
    EXPECT_EQ(cfg.remembered_digest(), digest);
  }
  EXPECT_EQ(test_support::read_file(cfg_path(appdata)), cfg_bytes("1", "13800000000", digest, ""));
  {
    Configure cfg;
    EXPECT_TRUE(cfg.remember());
    EXPECT_EQ(cfg.remembered_digest(), digest);
    // Signing in again with the remembered digest keeps it.
    ASSERT_TRUE(cfg.set_login_digest(true, u"13800000000", cfg.remembered_digest()));
  }
  EXPECT_EQ(test_support::read_file(cfg_path(appdata)), cfg_bytes("1", "13800000000", digest, ""));
  {
    Configure cfg;
    // Signing in without remember drops the stored digest but keeps the name.
    ASSERT_TRUE(cfg.set_login(false, u"13800000000", u"secret"));
    EXPECT_EQ(cfg.pwd(), u"");
    EXPECT_EQ(cfg.remembered_digest(), "");
  }
  EXPECT_EQ(test_support::read_file(cfg_path(appdata)), cfg_bytes("0", "13800000000", "", ""));
  {
    Configure cfg;
    // Something that is not a digest is never stored through the digest path.
    ASSERT_TRUE(cfg.set_login_digest(true, u"n", "secret"));
    EXPECT_EQ(cfg.pwd(), u"");
    // An empty password is stored as empty text, not as the digest of an empty text. The final
    // file therefore has remember "1" with an empty pwd.
    ASSERT_TRUE(cfg.set_login(true, u"n", u""));
    EXPECT_EQ(cfg.pwd(), u"");
  }
  EXPECT_EQ(test_support::read_file(cfg_path(appdata)), cfg_bytes("1", "n", "", ""));
}

TEST(Configure, clear_password_from_an_older_file_becomes_a_digest_at_the_next_save) {
  struct old_case {
    std::string remember;
    std::string written_pwd;  // what the next save writes
  };
  const old_case cases[] = {{"1", password_digest("old pass&")}, {"0", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remember);
    test_support::temp_appdata appdata;
    const std::string old = cfg_bytes(c.remember, "n", "old pass&amp;", "3");
    write_cfg(appdata, old);
    Configure cfg;
    EXPECT_EQ(cfg.pwd(), u"old pass&");
    EXPECT_FALSE(cfg.password_is_digest());
    // The digest is already worked out from the clear text before anything is saved, but only when
    // remember is set; with "0" it is empty although pwd() still returns the clear text.
    EXPECT_EQ(cfg.remembered_digest(), c.remember == "1" ? password_digest("old pass&") : "");
    EXPECT_EQ(test_support::read_file(cfg_path(appdata)), old);  // loading writes nothing
    // Changing only the version rewrites the login element too. That is where the clear password
    // goes: to its digest for remember "1", to nothing for "0".
    ASSERT_TRUE(cfg.set_version(u"4"));
    EXPECT_EQ(test_support::read_file(cfg_path(appdata)), cfg_bytes(c.remember, "n", c.written_pwd, "4"));
  }
}

TEST(Configure, digest_is_of_the_ansi_text) {
  test_support::temp_appdata appdata;
  code_page::set_ansi(code_page::k_gbk);
  Configure cfg;
  // In GBK the two characters take two bytes each, so the digest covers five bytes: C3 DC C2 EB
  // and the "1". UTF-8 would give seven bytes and another digest.
  ASSERT_TRUE(cfg.set_login(true, u"n", u"\u5BC6\u7801" u"1"));
  code_page::set_ansi(0);
  // "密码" in code page 936.
  EXPECT_EQ(cfg.remembered_digest(), password_digest("\xC3\xDC\xC2\xEB" "1"));
}

TEST(Configure, version_from_the_other_program_is_seen_and_login_kept) {
  test_support::temp_appdata appdata;
  const std::string digest = password_digest("pw");
  write_cfg(appdata, cfg_bytes("1", "13800000000", digest, "3"));
  Configure client;
  EXPECT_EQ(client.get_version(), u"3");
  {
    // What "updater -v" does in its own process.
    Configure updater;
    ASSERT_TRUE(updater.set_version(u"4"));
  }
  EXPECT_EQ(test_support::read_file(cfg_path(appdata)), cfg_bytes("1", "13800000000", digest, "4"));
  // `client` was built while the file said "3" and nobody calls load() on it, so get_version()
  // itself has to look at the file again.
  EXPECT_EQ(client.get_version(), u"4");
  EXPECT_EQ(client.name(), u"13800000000");
}

TEST(Configure, unwritable_folder_keeps_the_values) {
  test_support::temp_appdata appdata;
  std::filesystem::create_directories(appdata.path() + "/lumo/Student");
  // A file where the folder should be: nothing can be written below it.
  test_support::write_file(appdata.path() + "/lumo/Student/Configure", "");
  Configure cfg;
  // The write fails and says so, but the new values stay in memory. The failed load() below must
  // not clear them either, since the later save() writes them out.
  EXPECT_FALSE(cfg.set_login(true, u"n", u"pw"));
  EXPECT_EQ(cfg.name(), u"n");
  EXPECT_EQ(cfg.remembered_digest(), password_digest("pw"));
  EXPECT_FALSE(cfg.load());
  EXPECT_EQ(cfg.name(), u"n");
  // Once the folder can be made, the next write stores them.
  std::filesystem::remove(appdata.path() + "/lumo/Student/Configure");
  EXPECT_TRUE(cfg.save());
  EXPECT_EQ(test_support::read_file(cfg_path(appdata)), cfg_bytes("1", "n", password_digest("pw"), ""));
}

namespace {

// Writers store matching pairs (name "pupil<i>", password "pw<i>"); a reader
// must always find a well-formed file holding one such pair.
constexpr int k_pairs = 16;

// Index i ties a name to its digest, which lets a reader recognise values from two different
// writes: "pupil3" is accepted only with the digest of "pw3".
struct pair_table {
  std::vector<std::u16string> names;
  std::vector<std::string> digests;
  pair_table() {
    for (int i = 0; i < k_pairs; ++i) {
      names.push_back(wide("pupil" + std::to_string(i)));
      digests.push_back(password_digest("pw" + std::to_string(i)));
    }
  }
  std::u16string password(int i) const { return wide("pw" + std::to_string(i)); }
  bool consistent(const std::u16string& name, const std::u16string& pwd) const {
    for (int i = 0; i < k_pairs; ++i) {
      if (names[i] == name) return wide(digests[i]) == pwd;
    }
    // A name outside the table, the empty one of a fresh file included, counts as inconsistent.
    // The tests therefore store a first pair before any reading starts.
    return false;
  }
};

// Reads the file as another program would; false on a torn or mixed read.
bool read_is_whole(const std::string& path, const pair_table& pairs, std::string* why) {
  // The file is parsed directly and not through a Configure, which would repair a damaged file and
  // so hide the very fault looked for.
  xml_document doc;
  if (!doc.load_file(wide(path)) || !doc.parse_text()) {
    *why = wide_to_utf8(doc.result());
    return false;
  }
  if (!doc.next_element(u"lumo") || !doc.enter_element() || !doc.next_element(u"login")) {
    *why = "no login";
    return false;
  }
  std::u16string name = doc.get_attribute(u"name");
  std::u16string pwd = doc.get_attribute(u"pwd");
  if (!pairs.consistent(name, pwd)) {
    *why = "mixed pair " + wide_to_utf8(name) + " " + wide_to_utf8(pwd);
    return false;
  }
  // The updater element comes after login, so a file cut off between the two is caught here even
  // when its pair matches.
  if (!doc.next_element(u"updater")) {
    *why = "no updater";
    return false;
  }
  return true;
}

}  // namespace

TEST(Configure, threads_writing_and_reading_never_see_a_torn_file) {
  test_support::temp_appdata appdata;
  const pair_table pairs;
  {
    Configure seed;
    ASSERT_TRUE(seed.set_login(true, pairs.names[0], pairs.password(0)));
  }
  std::atomic<int> writers_left{2};
  std::atomic<bool> failed{false};
  std::string failure;

  // Two writers with their own instances stand for the two programs; a third
  // thread shares the login writer's instance to exercise its lock.
  Configure login_writer;
  std::thread login([&] {
    // The 400 writes go round the 16 pairs 25 times. `failed` ends the loop early once the main
    // thread has seen a bad read.
    for (int i = 0; i < 400 && !failed; ++i) login_writer.set_login(true, pairs.names[i % k_pairs], pairs.password(i % k_pairs));
    --writers_left;
  });
  std::thread version([&] {
    // This instance is created inside the thread, so it shares nothing but the file with the login
    // writer.
    Configure updater;
    for (int i = 0; i < 400 && !failed; ++i) updater.set_version(wide(std::to_string(i)));
    --writers_left;
  });
  std::atomic<bool> shared_failed{false};
  std::thread shared_reader([&] {
    while (writers_left > 0 && !failed) {
      // Each value is read under the lock; the pair may straddle a set_login.
      login_writer.get_version();
      std::u16string digest = wide(login_writer.remembered_digest());
      bool known = false;
      for (int i = 0; i < k_pairs; ++i) known = known || digest == wide(pairs.digests[i]);
      if (!known) shared_failed = true;
    }
  });
  int reads = 0;
  // The second condition forces at least one read even if both writers finish before the loop
  // begins.
  while (writers_left > 0 || reads == 0) {
    std::string why;
    if (!read_is_whole(cfg_path(appdata), pairs, &why)) {
      failure = why;
      failed = true;
      break;
    }
    ++reads;
  }
  // All threads are joined before the results are checked, because destroying a thread that is
  // still joinable ends the program.
  login.join();
  version.join();
  shared_reader.join();
  EXPECT_FALSE(failed) << failure;
  EXPECT_FALSE(shared_failed);
  // No temporary file is left behind.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(appdata.path() + "/lumo/Student/Configure")) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(Configure, another_process_writing_never_tears_a_read) {
  test_support::temp_appdata appdata;
  const pair_table pairs;
  {
    Configure seed;
    ASSERT_TRUE(seed.set_login(true, pairs.names[0], pairs.password(0)));
  }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so the destructors of objects it got from the parent,
  // `appdata` among them, do not run a second time.
  if (child == 0) {
    // The other program: only async-safe exits from here, no test macros.
    bool ok = true;
    {
      Configure other;
      for (int i = 0; i < 300; ++i) {
        // The call stands before "&& ok", so later writes still run after a failed one, while `ok`
        // stays false.
        ok = other.set_login(true, pairs.names[i % k_pairs], pairs.password(i % k_pairs)) && ok;
        ok = other.set_version(wide(std::to_string(i))) && ok;
      }
    }
    ::_exit(ok ? 0 : 1);
  }
  Configure reader;
  std::string failure;
  int status = 0;
  bool exited = false;
  int reads = 0;
  while (!exited || reads == 0) {
    // WNOHANG returns 0 while the child runs. Once its end has been collected, `exited` keeps
    // waitpid from being called again, which would fail for a child already gone.
    exited = exited || ::waitpid(child, &status, WNOHANG) == child;
    std::string why;
    if (!read_is_whole(cfg_path(appdata), pairs, &why)) {
      failure = why;
      break;
    }
    // The reader's own instance reloads while the other process writes.
    reader.get_version();
    // Only this thread uses `reader`, so name and password must belong together here, unlike in
    // the thread test, where another thread may write between the two calls.
    if (!pairs.consistent(reader.name(), reader.pwd())) {
      failure = "instance holds a mixed pair";
      break;
    }
    ++reads;
  }
  // After a bad read the child may still be running; it is waited for so that `status` is valid
  // for the checks below and no writer outlives the test.
  if (!exited) ::waitpid(child, &status, 0);
  EXPECT_EQ(failure, "");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child's loop ends with i = 299, the last version it stored.
  EXPECT_EQ(reader.get_version(), u"299");
}
