// The answer journal: records in memory at once, blocks on disk from a writer thread.
#include "student/answer_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glog/logging.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace {

// Keeps a pupil's answer in memory and as a file of checksummed blocks, so that an unfinished one
// can be taken up again. The owner calls open or adopt, then the append methods, then finish;
// these change record_ directly and queue encoded bytes in pending_ under mutex_. The writer
// thread takes the whole queue, writes it with the lock released and then raises done_, on which
// flush_and_wait waits. read_answer_journal decodes the same records up to the first damaged
// block, and its whole_bytes tells adopt where to cut the file.
constexpr char k_magic[] = "LUMOANS1";
constexpr std::size_t k_magic_size = 8;
// Payload length, then checksum of the payload alone, four bytes each. After the eight bytes of
// magic, a first block with a 100-byte payload ends at byte 116.
constexpr std::size_t k_block_header = 8;
// A question document and its texts fit well below this; a larger length is damage.
constexpr std::uint32_t k_block_limit = 64u << 20;
constexpr char k_prefix[] = "answer-";
constexpr char k_suffix[] = ".journal";

// Record kinds besides the messages'.
constexpr std::uint8_t k_question = 'Q';
// Written ahead of the first pen record on a page. Pen records carry no page; the reader gives
// them the latest one.
constexpr std::uint8_t k_page = 'G';
constexpr std::uint8_t k_finished = 'F';

std::uint32_t checksum(const std::string& bytes) {
  // FNV-1a: enough to tell a torn or overwritten block from a whole one.
  std::uint32_t h = 2166136261u;
  // The unsigned type keeps bytes above 127 from being sign-extended into the upper bits of the
  // hash.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// Lowest byte first on every machine: 0x12345678 is stored as 78 56 34 12.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_text(std::string& out, const std::string& s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out += s;
}

// Keeps a reference, so the bytes must outlive the reader. Each read checks the room left before
// it moves, so `at` never passes `end` and `end - at` cannot wrap.
struct reader {
  const std::string& bytes;
  std::size_t at;
  std::size_t end;
  bool u8(std::uint8_t& v) {
    if (end - at < 1) return false;
    v = static_cast<std::uint8_t>(bytes[at++]);
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (end - at < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    at += 4;
    return true;
  }
  bool text(std::string& s) {
    std::uint32_t n = 0;
    if (!u32(n) || end - at < n) return false;
    s.assign(bytes, at, n);
    at += n;
    return true;
  }
};

// The order of fields must match the question case in apply_block, as nothing in the record names
// them.
std::string question_record(const answer_question& q) {
  std::string r(1, static_cast<char>(k_question));
  put_text(r, q.uid);
  put_text(r, q.class_id);
  put_text(r, q.room_id);
  put_text(r, q.lesson_name);
  put_text(r, q.start_time);
  put_u32(r, static_cast<std::uint32_t>(q.question_id));
  put_text(r, q.document);
  return r;
}

// Applies one block's records to `record`; false when a record is damaged.
bool apply_block(reader& in, answer_record& record, bool first) {
  bool any = false;
  while (in.at < in.end) {
    std::uint8_t kind = 0;
    in.u8(kind);
    // One test for two rules: the first record of the file must be the question, and no later
    // record may be one.
    if (first != (kind == k_question)) return false;
    switch (kind) {
      case k_question: {
        answer_question& q = record.question;
        std::uint32_t id = 0;
        if (!in.text(q.uid) || !in.text(q.class_id) || !in.text(q.room_id) || !in.text(q.lesson_name) ||
            !in.text(q.start_time) || !in.u32(id) || !in.text(q.document)) {
          return false;
        }
        q.question_id = static_cast<std::int32_t>(id);
        first = false;
        break;
      }
      case k_page: {
        std::string page;
        if (!in.text(page)) return false;
        record.pages.push_back(std::move(page));
        break;
      }
      case answer_message::pen: {
        answer_message m;
        std::uint32_t line = 0;
        // A pen record before any page is damage; it would also make the page index below wrap.
        if (record.pages.empty() || !in.u32(line) || !in.u32(m.x) || !in.u32(m.y)) return false;
        m.line = static_cast<std::int32_t>(line);
        m.page = static_cast<std::uint32_t>(record.pages.size() - 1);
        record.messages.push_back(m);
        break;
      }
      case answer_message::clear:
      case answer_message::question_end: {
        answer_message m;
        m.what = static_cast<answer_message::kind>(kind);
        record.messages.push_back(m);
        break;
      }
      case k_finished: {
        std::uint8_t why = 0;
        if (!in.u8(why)) return false;
        record.finished = static_cast<answer_end>(why);
        break;
      }
      default:
        return false;
    }
    any = true;
  }
  // An empty payload counts as damage too.
  return any;
}

std::string journal_name(std::int32_t question_id) {
  // Two answers begun within one millisecond still get names of their own, in order.
  static long long last = 0;
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // Also covers a clock set back: after 1000, a reading of 1000 or 900 gives 1001.
  ms = std::max(ms, last + 1);
  last = ms;
  char name[96];
  // Padding to 16 digits makes name order equal time order: question 7 at 1700000000000 ms becomes
  // answer-0001700000000000-7.journal.
  std::snprintf(name, sizeof name, "%s%016lld-%d%s", k_prefix, static_cast<long long>(ms), question_id, k_suffix);
  return name;
}

bool is_journal_name(const std::string& name) {
  // sizeof counts the closing zero of each string, hence the minus one.
  const std::size_t p = sizeof(k_prefix) - 1, s = sizeof(k_suffix) - 1;
  return name.size() > p + s && name.compare(0, p, k_prefix) == 0 && name.compare(name.size() - s, s, k_suffix) == 0;
}

// The journals of a folder, newest first (the names begin with their time).
std::vector<std::string> journals_in(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code a missing folder gives an empty list instead of an exception.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (is_journal_name(name) && it->is_regular_file(ec)) names.push_back(name);
  }
  // Sorting through reverse iterators leaves the largest name, the newest journal, in front.
  std::sort(names.rbegin(), names.rend());
  return names;
}

std::string with_slash(std::string folder) {
  // An empty folder stays empty, since that means no journal on disk; a slash would turn it into
  // the root folder.
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// An end of question counts only after the last clear: pen, end, clear, pen is not submitted.
bool answer_record::submitted() const {
  for (std::size_t i = messages.size(); i-- > since_last_clear();) {
    if (messages[i].what == answer_message::question_end) return true;
  }
  return false;
}

// Index just past the last clear: 2 for pen, clear, pen; 0 without a clear; the message count when
// the clear comes last.
std::size_t answer_record::since_last_clear() const {
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (messages[i].what == answer_message::clear) return i + 1;
  }
  return 0;
}

// Null when the file cannot be opened, has another magic or lacks a whole question block. Later
// damage only shortens the record.
std::optional<answer_record> read_answer_journal(const std::string& path) {
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (bytes.size() < k_magic_size || bytes.compare(0, k_magic_size, k_magic) != 0) return std::nullopt;
  answer_record record;
  std::size_t at = k_magic_size;
  bool first = true;
  while (bytes.size() - at >= k_block_header) {
    reader head{bytes, at, at + k_block_header};
    std::uint32_t length = 0, sum = 0;
    head.u32(length);
    head.u32(sum);
    // A torn tail ends the reading here: a header that claims 50 bytes with 20 left is not taken.
    // The check also keeps substr from returning a short payload.
    if (length > k_block_limit || bytes.size() - at - k_block_header < length) break;
    const std::string payload = bytes.substr(at + k_block_header, length);
    if (checksum(payload) != sum) break;
    // The block is applied to a copy, so one that fails halfway leaves the record as the block
    // before it did.
    answer_record next = record;
    reader in{payload, 0, payload.size()};
    if (!apply_block(in, next, first)) break;
    record = std::move(next);
    first = false;
    at += k_block_header + length;
    // The end of the last block that was accepted, not the size of the file.
    record.whole_bytes = at;
  }
  if (first) return std::nullopt;
  return record;
}

std::optional<std::pair<std::string, answer_record>> find_open_answer(const std::string& folder, const std::string& uid) {
  const std::string dir = with_slash(folder);
  // Newest first; unreadable journals and those of other pupils are passed over.
  for (const std::string& name : journals_in(dir)) {
    auto record = read_answer_journal(dir + name);
    if (!record || record->question.uid != uid) continue;
    // A newer answer of the pupil's finished every older one.
    if (record->finished) return std::nullopt;
    return std::make_pair(dir + name, std::move(*record));
  }
  return std::nullopt;
}

void prune_answer_journals(const std::string& folder, std::size_t keep) {
  const std::string dir = with_slash(folder);
  std::vector<std::string> names = journals_in(dir);
  // The names run newest first, so the oldest go. The count spans all pupils and includes journals
  // that cannot be read.
  for (std::size_t i = keep; i < names.size(); ++i) {
    std::error_code ec;
    std::filesystem::remove(dir + names[i], ec);
  }
}

answer_journal::answer_journal(std::string folder, std::size_t message_limit)
    : folder_(with_slash(std::move(folder))), message_limit_(message_limit) {
  // Without a folder no thread starts, and the answer is kept in memory only.
  if (folder_.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  thread_ = std::thread([this] { writer(); });
}

answer_journal::~answer_journal() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so the writer cannot miss it between its test and its sleep. The join
    // waits until the queue is written. An answer still open gets no end record, so
    // find_open_answer can return it later.
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void answer_journal::open(const answer_question& q) {
  // The old answer's end record is queued before the new file's chunk, so the writer closes one
  // file before it creates the other.
  if (open_) finish(answer_end::replaced);
  record_ = answer_record{};
  record_.question = q;
  open_ = true;
  limit_logged_ = false;
  last_line_ = 0;
  path_.clear();
  if (folder_.empty()) return;
  path_ = folder_ + journal_name(q.question_id);
  chunk c;
  c.path = path_;
  c.create = true;
  c.payload = question_record(q);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(std::move(c));
    ++queued_;
  }
  // The question is worth having on disk before the first stroke ends.
  flush_soon();
}

void answer_journal::adopt(const std::string& path, answer_record record) {
  if (open_) finish(answer_end::replaced);
  record_ = std::move(record);
  // The answer goes on, so any end it had in memory is dropped.
  record_.finished.reset();
  open_ = true;
  limit_logged_ = false;
  last_line_ = 0;
  path_ = folder_.empty() ? std::string() : path;
  if (path_.empty()) return;
  chunk c;
  c.path = path_;
  // The cut is queued ahead of any new record. Left in place, a torn tail would stop the reader
  // before the blocks written after it.
  c.truncate_to = record_.whole_bytes;
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.push_back(std::move(c));
  ++queued_;
}

void answer_journal::finish(answer_end why) {
  // A second finish does nothing, so the first reason stands.
  if (!open_) return;
  open_ = false;
  record_.finished = why;
  if (!path_.empty()) {
    std::string r(1, static_cast<char>(k_finished));
    r.push_back(static_cast<char>(why));
    queue_records(r, true);
    flush_soon();
  }
}

bool answer_journal::append(const answer_message& m, const std::string& page) {
  if (!open_) return false;
  // Messages restored by adopt count towards the limit. At the limit neither memory nor disk
  // changes, so the two stay alike.
  if (record_.messages.size() >= message_limit_) {
    if (!limit_logged_) LOG(ERROR) << "答案超过 " << message_limit_ << " 条, 之后的不再记入答案日志";
    limit_logged_ = true;
    return false;
  }
  std::string r;
  answer_message stored = m;
  if (m.what == answer_message::pen) {
    // Only a change of page writes a page record: pens on A, A, B, A give the pages A, B, A.
    // Comparing with the last page alone keeps the index equal to the one the reader works out.
    if (record_.pages.empty() || record_.pages.back() != page) {
      record_.pages.push_back(page);
      r.push_back(static_cast<char>(k_page));
      put_text(r, page);
    }
    stored.page = static_cast<std::uint32_t>(record_.pages.size() - 1);
    r.push_back(static_cast<char>(answer_message::pen));
    put_u32(r, static_cast<std::uint32_t>(m.line));
    put_u32(r, m.x);
    put_u32(r, m.y);
  } else {
    r.push_back(static_cast<char>(m.what));
  }
  // The stored copy carries the page index set here, not whatever the caller had in it.
  record_.messages.push_back(stored);
  if (path_.empty()) return true;
  queue_records(r, false);
  // A new line number: the stroke before it has ended.
  if (m.what != answer_message::pen) flush_soon();
  else if (m.line != last_line_) flush_soon();
  last_line_ = m.line;
  return true;
}

bool answer_journal::append_pen(std::int32_t line, std::uint32_t x, std::uint32_t y, const std::string& page) {
  answer_message m;
  m.what = answer_message::pen;
  m.line = line;
  m.x = x;
  m.y = y;
  return append(m, page);
}

bool answer_journal::append_clear() {
  answer_message m;
  m.what = answer_message::clear;
  return append(m, {});
}

bool answer_journal::append_question_end() {
  answer_message m;
  m.what = answer_message::question_end;
  return append(m, {});
}

void answer_journal::queue_records(const std::string& records, bool close_after) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The question keeps a block of its own, so a torn tail never takes it.
  if (pending_.empty() || pending_.back().path != path_ || pending_.back().close || pending_.back().create) {
    chunk c;
    c.path = path_;
    pending_.push_back(std::move(c));
  }
  pending_.back().payload += records;
  pending_.back().close = close_after;
  // Counts requests, not chunks; it is only ever compared with done_.
  ++queued_;
}

void answer_journal::flush_soon() {
  if (folder_.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    flush_now_ = true;
  }
  wake_.notify_all();
}

void answer_journal::flush_and_wait() {
  if (folder_.empty()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  // Fixed at the call, so records queued later do not prolong the wait. Failed writes count as
  // done too: the return means the writer has dealt with them, not that they are on disk.
  const std::uint64_t target = queued_;
  flush_now_ = true;
  wake_.notify_all();
  written_.wait(lock, [&] { return done_ >= target || !thread_.joinable(); });
}

void answer_journal::writer() {
  int fd = -1;
  std::string fd_path;
  auto close_fd = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
    fd_path.clear();
  };
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // The time limit brings the points of a long stroke to disk even when nobody asks for a flush.
    wake_.wait_for(lock, k_flush_interval, [&] { return flush_now_ || stopping_; });
    flush_now_ = false;
    const bool stop = stopping_;
    std::deque<chunk> work;
    work.swap(pending_);
    // Read under the same lock as the swap, so it covers exactly the requests taken so far.
    const std::uint64_t target = queued_;
    lock.unlock();
    for (chunk& c : work) {
      // The file stays open from one chunk to the next; creating, cutting and moving to the end
      // happen only when it is opened.
      if (c.path != fd_path) {
        close_fd();
        // Only the chunk from open may create a file. The files are readable by their owner alone.
        const int flags = O_WRONLY | O_CLOEXEC | (c.create ? O_CREAT | O_TRUNC : 0);
        fd = ::open(c.path.c_str(), flags, 0600);
        if (fd < 0) {
          LOG(ERROR) << "答案日志无法打开: " << c.path << " " << std::strerror(errno);
          continue;
        }
        fd_path = c.path;
        if (c.create && !write_all(fd, std::string(k_magic, k_magic_size))) {
          LOG(ERROR) << "答案日志写入失败: " << c.path;
        }
        // The cut comes before the move to the end; the file is not opened for appending, so
        // without that move new blocks would overwrite the start.
        if (c.truncate_to && ::ftruncate(fd, static_cast<off_t>(*c.truncate_to)) != 0) {
          LOG(ERROR) << "答案日志无法截断: " << c.path;
        }
        ::lseek(fd, 0, SEEK_END);
        // Pruning waits until the new file exists, so that it counts among the journals kept and,
        // being the newest by name, survives.
        if (c.create) prune_answer_journals(folder_, k_kept_journals);
      }
      // A chunk that only cuts the file has no payload; an empty block would read back as damage.
      if (fd >= 0 && !c.payload.empty()) {
        std::string block;
        block.reserve(k_block_header + c.payload.size());
        put_u32(block, static_cast<std::uint32_t>(c.payload.size()));
        put_u32(block, checksum(c.payload));
        block += c.payload;
        if (!write_all(fd, block)) LOG(ERROR) << "答案日志写入失败: " << c.path << " " << std::strerror(errno);
      }
      if (c.close) close_fd();
    }
    lock.lock();
    done_ = target;
    written_.notify_all();
    // Chunks queued during the last write get another pass before the thread ends, and the wait
    // returns at once while stopping_ is set.
    if (stop && pending_.empty()) break;
  }
  lock.unlock();
  close_fd();
}
