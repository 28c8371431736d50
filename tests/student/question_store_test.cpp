// The pushed question: reading the document, handing it from the receive
// thread to the window thread, and the same through the real link and simulator.
#include "student/question_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "common/UtilsEx.h"
#include "platform/code_page.h"
#include "platform/message_queue.h"
#include "student/classroom_session.h"
#include "student/question_answers.h"
#include "student/startup_values.h"
#include "tests/support/test_support.h"
#include "tools/classroom_sim/classroom_server.h"

namespace {

using namespace std::chrono_literals;
// Follows a pushed question from its JSON text to the window that shows it. Reading a document
// gives the text, the id and the seconds since the push; the store keeps the last good one. The
// receive side calls on_question, and the window side reads last() when the posted message reaches
// it, so the store is shared between threads and has to be filled before the message goes out. The
// tests take these steps singly, then run them over a real link to the simulator. A final test
// covers how ids are read from decimal text.
constexpr std::int64_t k_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t k_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int32_t k_int_max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t k_int_min = std::numeric_limits<std::int32_t>::min();

struct document_row {
  const char* name;
  std::string text;
  // In seconds, while the document's push time is in milliseconds: 1700000090 - 1700000000000 /
  // 1000 = 90.
  std::int64_t current_time;
  // Tells whether the document is accepted at all; if not, the members below are not compared.
  bool read;
  std::string html;
  std::int32_t id;
  std::int64_t seconds;
};

}  // namespace

TEST(question_store, documents_read_with_missing_or_odd_members_as_empty_or_zero) {
  // Lacks its last closing brace, so that a row can add more members before closing the object.
  const std::string q = R"({"question":{"question":[{"question":"<p>1+1=?</p>"}]})";
  // Odd members do not reject a document; only text that is not a JSON object does, or one nested
  // too deeply. A push time of 2500.9 counts as 2 whole seconds, so 50 becomes 48. A difference
  // beyond 64 bits is held at the limit instead of wrapping, and a push time that does not fit in
  // 64 bits counts as 0, which leaves the 7.
  const document_row rows[] = {
      {"simulator's document", classroom_sim::question_document(42, "<p>1+1=?</p>", 1700000000000), 1700000090,
       true, "<p>1+1=?</p>", 42, 90},
      {"id as text", q + R"(,"questionId":"17","pushTime":1000})", 5, true, "<p>1+1=?</p>", 17, 4},
      {"id with trailing text", R"({"questionId":"17abc"})", 0, true, "", 17, 0},
      {"id with blanks and sign", R"({"questionId":" -5"})", 0, true, "", -5, 0},
      {"id without digits", R"({"questionId":"abc"})", 0, true, "", 0, 0},
      {"id over 32 bits", R"({"questionId":99999999999})", 0, true, "", k_int_max, 0},
      {"id under 32 bits", R"({"questionId":"-99999999999"})", 0, true, "", k_int_min, 0},
      {"id as a fraction", R"({"questionId":12.7})", 0, true, "", 12, 0},
      {"id as true", R"({"questionId":true})", 0, true, "", 0, 0},
      {"id as an array", R"({"questionId":[7]})", 0, true, "", 0, 0},
      {"push time as text", R"({"pushTime":"1000000"})", 50, true, "", 0, 50},
      {"push time as an object", R"({"pushTime":{"ms":1}})", 50, true, "", 0, 50},
      {"push time as a fraction", R"({"pushTime":2500.9})", 50, true, "", 0, 48},
      {"push time ahead of the server", R"({"pushTime":1700000090000})", 1700000000, true, "", 0, -90},
      {"push time far ahead", R"({"pushTime":9223372036854775807})", k_min, true, "", 0, k_min},
      {"push time far behind", R"({"pushTime":-9223372036854775807})", k_max, true, "", 0, k_max},
      {"push time past 64 bits", R"({"pushTime":18446744073709551615})", 7, true, "", 0, 7},
      {"question as text", R"({"question":"<p>x</p>"})", 0, true, "", 0, 0},
      {"inner question an object", R"({"question":{"question":{"question":"x"}}})", 0, true, "", 0, 0},
      {"inner list empty", R"({"question":{"question":[]}})", 0, true, "", 0, 0},
      {"first entry text", R"({"question":{"question":["x"]}})", 0, true, "", 0, 0},
      {"html a number", R"({"question":{"question":[{"question":5}]}})", 0, true, "", 0, 0},
      {"no members", "{}", 3, true, "", 0, 3},
      {"not JSON", "<p>1+1</p>", 0, false, "", 0, 0},
      {"empty", "", 0, false, "", 0, 0},
      {"an array", R"([{"questionId":1}])", 0, false, "", 0, 0},
      {"a number", "12", 0, false, "", 0, 0},
      {"nested past the reader's limit", std::string(5000, '[') + std::string(5000, ']'), 0, false, "", 0, 0},
  };
  for (const document_row& r : rows) {
    SCOPED_TRACE(r.name);
    std::optional<pushed_question> got = read_question_document(r.text, r.current_time);
    // Stops the test on a mismatch, so the members are never read from a result that is not there.
    ASSERT_EQ(got.has_value(), r.read);
    if (!got) continue;
    EXPECT_EQ(got->text, r.html);
    EXPECT_EQ(got->id, r.id);
    EXPECT_EQ(got->seconds_since_push, r.seconds);
  }
}

TEST(question_store, text_comes_out_in_the_ansi_code_page_escaped_or_not) {
  code_page::set_ansi(code_page::k_gbk);
  // The link hands the document over in the ANSI code page: "题" written
  // as it is, or as a \u escape that stays ASCII until it is read.
  const std::string as_written = utf8_to_ansi(classroom_sim::question_document(1, "<p>题</p>", 0));
  // A raw string keeps the backslash, so the document carries six ASCII characters that become 题
  // only while the JSON is read. Converting to the code page before reading would miss them.
  const std::string escaped = R"({"question":{"question":[{"question":"<p>\u9898</p>"}]}})";
  for (const std::string& text : {as_written, escaped}) {
    SCOPED_TRACE(text);
    std::optional<pushed_question> q = read_question_document(text, 0);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->text, "<p>\xCC\xE2</p>");
  }
  code_page::set_ansi(0);
}

TEST(question_store, the_time_since_the_push_goes_on_from_the_arrival) {
  using namespace std::chrono;
  const steady_clock::time_point arrived = steady_clock::now();
  struct row {
    const char* name;
    std::int64_t seconds_since_push;
    // A default time point means that no arrival was noted. The seconds then stay as they are;
    // otherwise the clock's whole running time would be added.
    steady_clock::time_point received, now;
    std::int64_t want;
  } rows[] = {
      {"never stored", 30, {}, arrived + 90s, 30},
      {"at the arrival", 30, arrived, arrived, 30},
      {"90.9 s later", 30, arrived, arrived + 90900ms, 120},
      {"a push ahead of the server", -5, arrived, arrived + 2s, -3},
      {"held at the top", std::numeric_limits<std::int64_t>::max() - 1, arrived, arrived + 5s,
       std::numeric_limits<std::int64_t>::max()},
  };
  // Only whole seconds are added, so 90.9 s after a 30 the result is 120. Near the top of 64 bits
  // the sum is held at the limit.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    pushed_question q;
    q.seconds_since_push = r.seconds_since_push;
    q.received = r.received;
    EXPECT_EQ(q.seconds_since_push_at(r.now), r.want);
  }
  // The store notes the arrival.
  question_store store;
  ASSERT_TRUE(store.store(classroom_sim::question_document(3, "<b>3</b>", 10000), 100));
  // The arrival is taken from the same steady clock as the earlier reading, so it cannot lie
  // before it.
  EXPECT_GE(store.last().received, arrived);
}

TEST(question_store, a_rejected_document_keeps_the_question_before_it) {
  question_store store;
  // A fresh store already answers, with id 0 and no text, so a reader may ask before any question
  // has come.
  EXPECT_EQ(store.last().id, 0);
  EXPECT_EQ(store.last().text, "");
  ASSERT_TRUE(store.store(classroom_sim::question_document(3, "<b>3</b>", 10000), 100));
  EXPECT_FALSE(store.store("not json", 200));
  // Valid JSON but no object, so it is refused as well. The question stays whole, its seconds
  // included: 100 - 10000 / 1000 = 90, untouched by the times 200 and 300.
  question_store::on_question("[]", 300, &store);
  pushed_question q = store.last();
  EXPECT_EQ(q.text, "<b>3</b>");
  EXPECT_EQ(q.id, 3);
  EXPECT_EQ(q.seconds_since_push, 90);
  question_store::on_question(classroom_sim::question_document(4, "<i>4</i>", 0), 1, &store);
  EXPECT_EQ(store.last().id, 4);
  question_store::on_question("{}", 1, nullptr);  // no store: nothing happens
}

TEST(question_store, a_reader_never_sees_half_of_one_question_and_half_of_another) {
  // Two questions whose every part differs; the writer swaps them as fast as
  // it can. Short texts keep it swapping rather than parsing.
  const std::string text_a(40, 'a'), text_b(24, 'b');
  // Read at time 1, push times of 1000 and 2000 ms give 0 and -1 seconds. The questions thus
  // differ in id, text and seconds, and a mixture of any two parts is noticed.
  const std::string a = classroom_sim::question_document(1, text_a, 1000);
  const std::string b = classroom_sim::question_document(2, text_b, 2000);
  question_store store;
  // Stored before the writer starts, because the empty question of a fresh store would be counted
  // as mixed.
  store.store(a, 1);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 50000; ++i) store.store(i % 2 ? a : b, 1);
    done = true;
  });
  int mixed = 0;
  int reads = 0;
  // Reads at least 1000 times even if the writer is done early, and goes on for as long as it
  // still writes.
  while (!done.load() || reads < 1000) {
    // All three parts are compared on one result, since separate calls could rightly see different
    // questions.
    pushed_question q = store.last();
    bool is_a = q.id == 1 && q.seconds_since_push == 0 && q.text == text_a;
    bool is_b = q.id == 2 && q.seconds_since_push == -1 && q.text == text_b;
    if (!is_a && !is_b) ++mixed;
    ++reads;
  }
  writer.join();
  EXPECT_EQ(mixed, 0);
}

namespace {

// Stands in for the main window: takes the posted messages and, for each
// question message, reads the store as the window would.
class question_window : public message_handler {
 public:
  explicit question_window(const question_store& store) : store_(store), hwnd_(register_window_handle(this)) {
    // From here on the link's messages come to this object, so it has to exist before the session
    // connects.
    startup_values::set_notification_window(hwnd_);
  }
  ~question_window() override {
    // The notification window is cleared before the handle is given up, so no new message is aimed
    // at a handle that is gone.
    startup_values::set_notification_window(nullptr);
    unregister_window_handle(hwnd_);
  }
  void handle_message(UINT msg, WPARAM, LPARAM) override {
    if (msg == WM_QUESTION_PUSHED || msg == WM_QUESTION_REPUSHED) seen.push_back(store_.last());
    if (msg == WM_CLASSROOM_LOGGED_IN) logged_in = true;
  }
  bool wait(const std::function<bool()>& done) {
    return test_support::wait_until(done, 10s, [] {
      message_queue::current().dispatch_pending();
      std::this_thread::sleep_for(1ms);
    });
  }
  std::vector<pushed_question> seen;
  bool logged_in = false;

 private:
  // Held by reference: the store must outlive the window, so the test declares it first.
  const question_store& store_;
  HWND hwnd_;
};

}  // namespace

TEST(question_store, each_pushed_question_is_stored_before_its_message_reaches_the_window) {
  classroom_sim::classroom_server server;
  ASSERT_TRUE(server.start("127.0.0.1", 0));
  question_store store;
  question_window window(store);
  classroom_session session;
  // Registered before connecting, so that no question can arrive while there is no store to take
  // it.
  session.set_question_handler(&question_store::on_question, &store);
  ASSERT_TRUE(session.connect("127.0.0.1", server.port()));
  ASSERT_TRUE(session.send_login("13800000000", "e14fcd72fc01736928c70c08a0328de5", 1024, 101, 25));
  ASSERT_TRUE(window.wait([&] { return window.logged_in; }));
  ASSERT_EQ(server.push_question(7, "<p>第一题: 1+1=?</p>"), 1);
  ASSERT_EQ(server.push_question(8, "<p>第二题</p>"), 1);
  ASSERT_EQ(server.repush_question(), 1);
  // Two pushes and one re-push make three messages; the re-push repeats question 8.
  ASSERT_TRUE(window.wait([&] { return window.seen.size() == 3; }));
  const std::pair<std::int32_t, std::string> expected[] = {
      {7, "<p>第一题: 1+1=?</p>"}, {8, "<p>第二题</p>"}, {8, "<p>第二题</p>"}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Each message may find a later question already stored, never an earlier one.
    EXPECT_GE(window.seen[i].id, expected[i].first);
    // The text is compared with the id that was read and not with the row, because the first
    // message may already find question 8.
    EXPECT_EQ(window.seen[i].text, window.seen[i].id == 7 ? expected[0].second : expected[1].second);
    // Pushed just now by the simulator's own clock.
    EXPECT_GE(window.seen[i].seconds_since_push, -1);
    EXPECT_LE(window.seen[i].seconds_since_push, 2);
  }
  session.set_question_handler(nullptr, nullptr);
  session.disconnect();
}

// Every id of the classroom (uid, class, room, question) is read this one way.
TEST(leading_int32, reads_ids_from_their_decimal_texts_held_to_32_bits) {
  constexpr std::int32_t max = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t min = std::numeric_limits<std::int32_t>::min();
  struct row {
    const char* text;
    std::int32_t expected;
  } rows[] = {
      {"1024", 1024},
      {"2147483647", max},
      {"2147483648", max},
      {"4294967297", max},
      {"99999999999999999999999999", max},
      {"-7", -7},
      {"-2147483648", min},
      {"-2147483649", min},
      {"-99999999999999999999", min},
      {"000123", 123},
      {"0000000000002147483647", max},
      {"+42", 42},
      {"  17", 17},
      {"101abc", 101},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"12 34", 12},
      {"0x1F", 0},
  };
  // Blanks and one sign may lead, then digits count up to the first other character, so "0x1F"
  // gives 0. Values out of range are held at the limit: 4294967297 would wrap to 1 in 32 bits, but
  // gives 2147483647. Leading zeros do not count towards the size.
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(leading_int32(r.text), r.expected);
  }
  // The ids of the messages and of the last-submitted check come from the same reading.
  classroom_ids ids = classroom_ids_of("2147483648", "-2147483649", "007");
  EXPECT_EQ(ids.uid, max);
  EXPECT_EQ(ids.class_id, min);
  // Leading zeros do not make the text octal; "007" is plain decimal 7.
  EXPECT_EQ(ids.room_id, 7);
}
