// The pupil's answer on disk: the question being answered and every message
// of the answer (pen points, clears, the question end) in writing order, so
// that a lost link, a hung server, a crash or a close costs no stroke.
//
// File: "answer-<ms since 1970, 16 digits>-<qId>.journal" in the answers
// folder. It starts with the 8 bytes "LUMOANS1", then blocks, each a 4-byte
// payload length, a 4-byte checksum of the payload (both little-endian) and
// the payload: a run of records, each a kind byte and its fields. The first
// block holds the question record alone. A block that is cut short or whose
// checksum is wrong (a kill mid-write) ends the reading: what came before it
// counts, it and anything after it do not.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The question an answer belongs to and who answers it.
struct answer_question {
  std::string uid;  // the pupil's uid text
  std::string class_id;
  std::string room_id;
  std::string lesson_name;
  std::string start_time;  // the lesson's, to find it on the schedule again
  std::int32_t question_id = 0;
  std::string document;  // the question's text as pushed (ANSI code page)
};

struct answer_message {
  enum kind : std::uint8_t { pen = 'P', clear = 'C', question_end = 'E' };
  kind what = pen;
  std::int32_t line = 0;
  std::uint32_t x = 0, y = 0;
  std::uint32_t page = 0;  // index into answer_record::pages
};

// Why an answer was finished; kept in the file for the log and the reader.
enum class answer_end : std::uint8_t { gathered = 'G', class_ended = 'K', replaced = 'R', left = 'L' };

struct answer_record {
  answer_question question;
  std::vector<std::string> pages;
  std::vector<answer_message> messages;
  std::optional<answer_end> finished;
  // Bytes of the file up to the end of its last whole block (as read).
  std::uint64_t whole_bytes = 0;

  // The pupil has submitted (a question end after the last clear).
  bool submitted() const;
  // Index of the first message after the last clear (0 without a clear).
  std::size_t since_last_clear() const;
};

// Reads a journal file; nullopt when it cannot be read or does not start
// with a whole question block. A torn or damaged tail is left out. Any thread.
std::optional<answer_record> read_answer_journal(const std::string& path);

// The newest journal in `folder` of pupil `uid` that is not finished, with
// its path; nullopt when there is none. Any thread (reads files).
std::optional<std::pair<std::string, answer_record>> find_open_answer(const std::string& folder, const std::string& uid);

// Removes all but the newest `keep` journals of `folder`. Any thread.
void prune_answer_journals(const std::string& folder, std::size_t keep);

// The answer being written. Every call but the constructor's folder set-up is
// for one thread (the user-interface thread): it only appends to memory; a
// writer thread of its own puts the bytes into the file at least once a
// second and when asked (a stroke's end), so that thread never waits on the
// disk. Without a folder it keeps the answer in memory only.
class answer_journal {
 public:
  // A lesson's writing: two hours at 200 points a second.
  static constexpr std::size_t k_message_limit = 2 * 3600 * 200;
  // Journals kept in the folder.
  static constexpr std::size_t k_kept_journals = 20;
  static constexpr std::chrono::milliseconds k_flush_interval{1000};

  // `folder` (with or without a trailing "/", made if missing; empty: memory
  // only). `message_limit` bounds the messages of one answer.
  explicit answer_journal(std::string folder = {}, std::size_t message_limit = k_message_limit);
  // Writes what is pending and ends the writer thread.
  ~answer_journal();
  answer_journal(const answer_journal&) = delete;
  answer_journal& operator=(const answer_journal&) = delete;

  // Starts the answer to `q` in a new file (the journals past the kept
  // number are removed). An open answer is finished as replaced first.
  void open(const answer_question& q);
  // Goes on with an answer read back from `path` (after a restart): later
  // messages are appended to that file.
  void adopt(const std::string& path, answer_record record);
  // Ends the open answer: the end record is written and the file closed. It
  // stays on disk until pruned.
  void finish(answer_end why);

  // Appends a message to the open answer; false (nothing kept) when none is
  // open or the answer reached its limit (logged once).
  bool append_pen(std::int32_t line, std::uint32_t x, std::uint32_t y, const std::string& page);
  bool append_clear();
  bool append_question_end();
  // Asks the writer to put what is pending into the file now (a stroke ended).
  void flush_soon();
  // Waits until everything appended so far is in the file (tests, closing).
  void flush_and_wait();

  bool is_open() const { return open_; }
  const answer_record& current() const { return record_; }
  // The open answer's file; empty in memory-only mode or with none open.
  const std::string& path() const { return path_; }
  const std::string& folder() const { return folder_; }

 private:
  struct chunk {
    std::string path;   // the file it goes to
    bool create = false;
    std::optional<std::uint64_t> truncate_to;  // an adopted file: cut its torn tail first
    bool close = false;
    std::string payload;  // one block's records (empty: no block)
  };
  bool append(const answer_message& m, const std::string& page);
  void queue_records(const std::string& records, bool close_after);
  void writer();

  std::string folder_;
  std::size_t message_limit_;
  bool open_ = false;
  bool limit_logged_ = false;
  answer_record record_;
  std::string path_;
  std::int32_t last_line_ = 0;

  std::mutex mutex_;  // guards what follows
  std::condition_variable wake_;
  std::condition_variable written_;
  std::deque<chunk> pending_;
  bool flush_now_ = false;
  bool stopping_ = false;
  std::uint64_t queued_ = 0, done_ = 0;
  std::thread thread_;  // last: started when the rest is ready
};
