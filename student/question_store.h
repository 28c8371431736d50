// The last question the teacher pushed: written on the receive thread, read on
// the user-interface thread when it handles the message posted right after.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

struct pushed_question {
  // The question's HTML in the ANSI code page.
  std::string text;
  std::int32_t id = 0;
  // The server's time minus the push time, in seconds, when the question arrived.
  std::int64_t seconds_since_push = 0;
  // When it arrived (set by question_store::store; unset for a question read alone).
  std::chrono::steady_clock::time_point received{};

  // seconds_since_push plus the whole seconds since it arrived: a page shown
  // again after a while (a lost link) shows the time since the push, not
  // since it came back.
  std::int64_t seconds_since_push_at(std::chrono::steady_clock::time_point now) const;
};

// Reads a question document: "question"."question"[0]."question" (text),
// "pushTime" (milliseconds, a JSON number) and "questionId" (text, or a
// number as its decimal text; its leading decimal digits give the id). A
// member that is missing or of another JSON type reads as empty text or 0.
// nullopt when the text is not JSON or not a JSON object. Never throws. Any thread.
std::optional<pushed_question> read_question_document(const std::string& ansi_text, std::int64_t current_time);

// The leading decimal integer of a text (blanks and one sign allowed before
// it), held to the 32-bit range; 0 without digits.
std::int32_t leading_int32(const std::string& text);

class question_store {
 public:
  // Replaces the stored question; false, and nothing changed, when the text
  // is not a question document. Receive thread (any thread).
  bool store(const std::string& ansi_text, std::int64_t current_time);

  // A copy of the last stored question; empty with id 0 before the first. Any thread.
  pushed_question last() const;

  // The classroom connection's question handler; `context` is the store. It
  // only stores, so it keeps the handler's contract (no window, no waiting).
  static void on_question(const std::string& text, std::int64_t current_time, void* context);

 private:
  mutable std::mutex lock_;
  pushed_question question_;
};
