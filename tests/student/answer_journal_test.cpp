// The answer journal on real files in a temporary folder.
#include "student/answer_journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

// Writes answers through a journal, then reads the files back and compares. Messages reach the
// file in the background, so a test calls flush_and_wait before it looks, except where the unasked
// writing is itself the point. Cut and damaged files are made by editing the bytes of a good one,
// and a kill is imitated by letting a journal go out of scope unfinished and shortening its file.
// The questions differ only in number and pupil, so the other fields can be compared with fixed
// values.
answer_question question(std::int32_t id, const std::string& uid = "1024") {
  answer_question q;
  q.uid = uid;
  q.class_id = "101";
  q.room_id = "25";
  q.lesson_name = "数学";
  q.start_time = "2026-12-15 08:00";
  q.question_id = id;
  // Fixed text, whatever `id` is; the number a test checks is question_id.
  q.document = R"({"questionId":"7","question":[{"question":"<p>1 + 1 = ?</p>"}]})";
  return q;
}

// Writes an answer of `points` points on two pages, a clear in the middle and
// the question end; returns the journal's path.
// Reads `bytes` as a journal file in `folder`.
std::optional<answer_record> read_answer_journal_bytes(const std::string& folder, const std::string& bytes) {
  const std::string p = folder + "/prefix.journal";
  test_support::write_file(p, bytes);
  return read_answer_journal(p);
}

// The clear goes in before point points / 2. With 40 points it is message 20, points 20 to 39
// become messages 21 to 40, and the question end is message 41. The first 40 / 3 = 13 points are
// on page-1, and the line number grows by one every ten points.
std::string write_answer(answer_journal& j, int points) {
  j.open(question(7));
  for (int i = 0; i < points; ++i) {
    if (i == points / 2) j.append_clear();
    j.append_pen(1 + i / 10, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(2 * i), i < points / 3 ? "page-1" : "page-2");
  }
  j.append_question_end();
  j.flush_and_wait();
  return j.path();
}

std::vector<std::string> journal_files(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // Sorted, because directory order is unspecified.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(answer_journal, reads_back_the_question_and_every_message_in_writing_order) {
  test_support::temp_dir dir;
  answer_journal j(dir.path() + "/answers");
  const std::string path = write_answer(j, 40);
  auto r = read_answer_journal(path);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->question.uid, "1024");
  EXPECT_EQ(r->question.room_id, "25");
  EXPECT_EQ(r->question.lesson_name, "数学");
  EXPECT_EQ(r->question.question_id, 7);
  EXPECT_EQ(r->question.document, question(7).document);
  // 40 points, one clear and one question end.
  ASSERT_EQ(r->messages.size(), 42u);
  EXPECT_EQ(r->messages[20].what, answer_message::clear);
  EXPECT_EQ(r->messages[41].what, answer_message::question_end);
  EXPECT_EQ(r->since_last_clear(), 21u);
  EXPECT_TRUE(r->submitted());
  // The question end marks the answer as submitted, but only finish() records how it ended.
  EXPECT_FALSE(r->finished);
  const answer_message& m = r->messages[30];
  EXPECT_EQ(m.line, 1 + 29 / 10);
  EXPECT_EQ(m.x, 29u);
  EXPECT_EQ(m.y, 58u);
  // A message holds an index into the record's list of pages, not the page's name.
  EXPECT_EQ(r->pages[m.page], "page-2");
  EXPECT_EQ(r->pages[r->messages[0].page], "page-1");

  j.finish(answer_end::gathered);
  j.flush_and_wait();
  r = read_answer_journal(path);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->finished, answer_end::gathered);
  EXPECT_FALSE(j.is_open());
  // Once finished, the journal takes no more points until another question is opened or an answer
  // adopted.
  EXPECT_FALSE(j.append_pen(1, 1, 1, "p"));
}

TEST(answer_journal, pending_points_reach_the_file_within_a_second_unasked) {
  test_support::temp_dir dir;
  answer_journal j(dir.path());
  j.open(question(3));
  // Puts the question on disk first, so that only the five points are still pending afterwards.
  j.flush_and_wait();
  // Line 0 all along: no stroke ends, so only the writer's own beat writes them.
  for (int i = 0; i < 5; ++i) j.append_pen(0, 1, 2, "p");
  // Reads the file again and again while the journal has it open; the limit leaves room above the
  // one second.
  EXPECT_TRUE(test_support::wait_until([&] {
    auto r = read_answer_journal(j.path());
    return r && r->messages.size() == 5;
  }, std::chrono::milliseconds(2500)));
}

// A kill mid-write leaves a block cut anywhere, or bytes that never were a
// block; reading keeps every whole block before it and is never fatal.
TEST(answer_journal, a_torn_or_damaged_tail_is_left_out) {
  test_support::temp_dir dir;
  std::string path;
  std::uintmax_t question_end = 0;
  {
    answer_journal j(dir.path());
    j.open(question(7));
    j.flush_and_wait();
    // The size with nothing but the question in it, where the blocks of points begin.
    question_end = std::filesystem::file_size(j.path());
    for (int i = 0; i < 10; ++i) j.append_pen(1, i, i, "p");
    // A flush here and another after the next ten points make sure that there are at least two
    // blocks of points.
    j.flush_and_wait();
    for (int i = 10; i < 20; ++i) j.append_pen(2, i, i, "p");
    j.flush_and_wait();
    path = j.path();
  }
  const std::string whole = test_support::read_file(path);
  // Where the last block starts: the writer may have split the points into
  // blocks anywhere (it also writes once a second by itself).
  std::size_t last_block = 8;
  // Walks the blocks from behind the 8-byte magic: an 8-byte header whose first four bytes are the
  // payload's length, then the payload.
  for (std::size_t at = 8; at + 8 <= whole.size();) {
    std::uint32_t length = 0;
    // Lowest byte first, so 10 00 00 00 is 16 and the next block starts 24 bytes on. The cast to
    // unsigned char keeps bytes from 0x80 up from turning negative where char is signed.
    for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(static_cast<unsigned char>(whole[at + i])) << (8 * i);
    last_block = at;
    at += 8 + length;
  }
  // Makes sure the last block holds points and is not the question itself.
  ASSERT_GT(last_block, question_end);
  const std::size_t end_of_first_points = last_block;
  auto before_last = read_answer_journal_bytes(dir.path(), whole.substr(0, last_block));
  ASSERT_TRUE(before_last);
  // Measured rather than taken to be 10, since the split between blocks can vary.
  const std::size_t kept = before_last->messages.size();
  ASSERT_LT(kept, 20u);
  // Each row damages the file at another place. The overwritten byte leaves all lengths right, so
  // only a check of the contents can reject that block. The junk claims 16 bytes of payload but
  // has 3 left after its header. Without a whole question block there is no record at all.
  struct row {
    const char* name;
    std::string bytes;
    std::size_t points;  // npos: unreadable
  } rows[] = {
      {"whole", whole, 20},
      {"cut inside the last block's header", whole.substr(0, end_of_first_points + 3), kept},
      {"cut inside the last block's payload", whole.substr(0, whole.size() - 5), kept},
      {"last payload overwritten", whole.substr(0, whole.size() - 1) + "\x7f", kept},
      {"junk after the last block", whole + std::string("\x10\x00\x00\x00garbage", 11), 20},
      {"a huge length after the last block", whole + std::string("\xff\xff\xff\x7f\x00\x00\x00\x00", 8), 20},
      {"only the question", whole.substr(0, question_end), 0},
      {"the question cut", whole.substr(0, question_end - 1), std::string::npos},
      {"no magic", "LUMOANS2" + whole.substr(8), std::string::npos},
      {"empty", "", std::string::npos},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string p = dir.path() + "/case.journal";
    test_support::write_file(p, r.bytes);
    auto got = read_answer_journal(p);
    if (r.points == std::string::npos) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->messages.size(), r.points);
    EXPECT_EQ(got->question.question_id, 7);
  }
}

TEST(answer_journal, goes_on_after_a_torn_tail_when_adopted) {
  test_support::temp_dir dir;
  std::string path;
  {
    answer_journal j(dir.path());
    path = write_answer(j, 30);
  }
  // The kill cut the last block (the question end) short.
  std::string bytes = test_support::read_file(path);
  test_support::write_file(path, bytes.substr(0, bytes.size() - 3));
  // The file counts as open although its end is missing, because finish() was not called for it.
  auto open = find_open_answer(dir.path(), "1024");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->first, path);
  // Counted, not assumed: the lost block may have held points besides the question end.
  const std::size_t before = open->second.messages.size();
  EXPECT_LT(before, 31u);
  answer_journal j(dir.path());
  // Reading stops at the first broken block, so new blocks must follow the last whole one; behind
  // the torn rest they could not be read back.
  j.adopt(open->first, open->second);
  j.append_pen(9, 1, 2, "page-9");
  j.append_question_end();
  j.flush_and_wait();
  auto r = read_answer_journal(path);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->messages.size(), before + 2);
  EXPECT_EQ(r->messages[before].line, 9);
  // A page the file has not seen before; its index must fit in with the pages read from the file.
  EXPECT_EQ(r->pages[r->messages[before].page], "page-9");
  EXPECT_TRUE(r->submitted());
}

TEST(answer_journal, is_bounded_to_its_message_limit) {
  test_support::temp_dir dir;
  answer_journal j(dir.path(), 25);
  j.open(question(4));
  int kept = 0;
  // Points 0 to 24 are accepted and the other 15 refused.
  for (int i = 0; i < 40; ++i) kept += j.append_pen(1, i, i, "p") ? 1 : 0;
  EXPECT_EQ(kept, 25);
  // The limit counts every message, so even the question end is refused once it is reached.
  EXPECT_FALSE(j.append_question_end());
  j.flush_and_wait();
  auto r = read_answer_journal(j.path());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->messages.size(), 25u);
  // The last one kept is the 25th written: at the limit new messages are turned away, and older
  // ones are not dropped.
  EXPECT_EQ(r->messages.back().x, 24u);
}

TEST(answer_journal, keeps_only_the_newest_journals) {
  test_support::temp_dir dir;
  answer_journal j(dir.path());
  std::vector<std::string> paths;
  const std::size_t total = answer_journal::k_kept_journals + 5;
  for (std::size_t i = 0; i < total; ++i) {
    // Opening a question while another is unfinished ends the earlier one as replaced.
    j.open(question(static_cast<std::int32_t>(i)));
    j.append_pen(1, 1, 1, "p");
    paths.push_back(std::filesystem::path(j.path()).filename().string());
  }
  j.finish(answer_end::class_ended);
  j.flush_and_wait();
  // The paths are in opening order and the listing is sorted by name, so the test also needs file
  // names that sort in the order of opening, even for journals opened in quick succession.
  std::vector<std::string> expected(paths.end() - answer_journal::k_kept_journals, paths.end());
  EXPECT_EQ(journal_files(dir.path()), expected);
  // Each replaced answer says so; the last says why it ended.
  auto replaced = read_answer_journal(dir.path() + "/" + expected.front());
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->finished, answer_end::replaced);
  auto last = read_answer_journal(dir.path() + "/" + expected.back());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->finished, answer_end::class_ended);
}

TEST(answer_journal, the_open_answer_is_the_pupils_newest_unfinished_one) {
  test_support::temp_dir dir;
  {
    answer_journal j(dir.path());
    j.open(question(1, "1024"));
    j.finish(answer_end::gathered);
    j.open(question(2, "1024"));
    j.append_pen(1, 5, 5, "p");
    j.open(question(3, "2048"));
    // The journal goes away without finish(), which leaves question 3 as the one unfinished
    // answer.
    j.flush_and_wait();
  }
  // No number means that no open answer is expected; 4096 never wrote one.
  struct row {
    const char* uid;
    std::optional<std::int32_t> question;
  } rows[] = {{"1024", std::nullopt}, {"2048", 3}, {"4096", std::nullopt}};
  // 1024's newest (2) was replaced when 3 opened in the same journal.
  for (const row& r : rows) {
    SCOPED_TRACE(r.uid);
    auto open = find_open_answer(dir.path(), r.uid);
    ASSERT_EQ(open.has_value(), r.question.has_value());
    if (open) {
      EXPECT_EQ(open->second.question.question_id, *r.question);
    }
  }
  // A folder that does not exist gives no answer instead of an error.
  EXPECT_FALSE(find_open_answer(dir.path() + "/missing", "1024"));
}

TEST(answer_journal, without_a_folder_it_keeps_the_answer_in_memory) {
  answer_journal j;
  j.open(question(5));
  EXPECT_TRUE(j.append_pen(1, 2, 3, "p"));
  EXPECT_TRUE(j.append_clear());
  EXPECT_EQ(j.current().messages.size(), 2u);
  EXPECT_TRUE(j.path().empty());
  // Must return even though there is no file to write to.
  j.flush_and_wait();
}
