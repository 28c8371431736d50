// Reading the pushed question document and handing it to the window thread.
#include "student/question_store.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <json/json.h>
#pragma GCC diagnostic pop

#include <cctype>
#include <limits>
#include <utility>

#include "common/UtilsEx.h"
#include "common/json_reader.h"

namespace {

// Parses a pushed question into its HTML, id and age, and keeps the latest readable one under a
// mutex. A push enters through on_question and store, which stamps its arrival; last hands out a
// copy, whose seconds_since_push_at adds the time passed since that stamp. Numbers out of range
// are clamped instead of wrapping.
constexpr std::int64_t k_int64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t k_int64_min = std::numeric_limits<std::int64_t>::min();

// Null for a non-object as well as a missing key, so lookups can be chained without type checks.
const Json::Value* member(const Json::Value& object, const char* key) {
  if (!object.isObject()) return nullptr;
  return object.find(key, key + std::char_traits<char>::length(key));
}

std::string html_of(const Json::Value& root) {
  const Json::Value* outer = member(root, "question");
  const Json::Value* list = outer ? member(*outer, "question") : nullptr;
  if (!list || !list->isArray() || list->empty()) return {};
  const Json::Value* html = member((*list)[0u], "question");
  return html && html->isString() ? html->asString() : std::string();
}

std::int64_t push_time_of(const Json::Value& root) {
  const Json::Value* v = member(root, "pushTime");
  if (!v) return 0;
  if (v->isInt64()) return v->asInt64();
  // A fractional number of milliseconds still names a time; a bigger one does not.
  if (v->isDouble()) {
    double d = v->asDouble();
    // Both bounds lie inside the 64-bit range, which keeps the cast defined; NaN fails the test
    // and gives 0.
    if (d > -9.2e18 && d < 9.2e18) return static_cast<std::int64_t>(d);
  }
  return 0;
}

std::string question_id_text_of(const Json::Value& root) {
  const Json::Value* v = member(root, "questionId");
  if (!v) return {};
  if (v->isString() || v->isNumeric()) return v->asString();
  return {};
}

std::int64_t minus_saturated(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  // Overflow needs operands of opposite sign, so a negative b means the result was too large.
  return b < 0 ? k_int64_max : k_int64_min;
}

}  // namespace

// Reads up to the first non-digit after optional space and one sign: " -12x" gives -12, "abc"
// gives 0.
std::int32_t leading_int32(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t value = 0;
  // One above the maximum, so that -2147483648 stays reachable.
  constexpr std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Clamping at each digit keeps the next multiplication within 64 bits, however long the text.
    if (value > limit) value = limit;
  }
  if (negative) return static_cast<std::int32_t>(-value);
  return value >= limit ? std::numeric_limits<std::int32_t>::max() : static_cast<std::int32_t>(value);
}

std::optional<pushed_question> read_question_document(const std::string& ansi_text, std::int64_t current_time) {
  // JSON is UTF-8: read it as such, so text written with \u escapes comes out
  // right whatever the ANSI code page.
  auto root = parse_json(ansi_to_utf8(ansi_text));
  if (!root || !root->isObject()) return std::nullopt;
  pushed_question q;
  try {
    q.text = utf8_to_ansi(html_of(*root));
    q.id = leading_int32(question_id_text_of(*root));
    // pushTime is in milliseconds, current_time in seconds: 1000 and 940500 give 1000 - 940 = 60.
    q.seconds_since_push = minus_saturated(current_time, push_time_of(*root) / 1000);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return q;
}

std::int64_t pushed_question::seconds_since_push_at(std::chrono::steady_clock::time_point now) const {
  // Without an arrival stamp there is nothing to add.
  if (received == std::chrono::steady_clock::time_point{} || now <= received) return seconds_since_push;
  std::int64_t since = std::chrono::duration_cast<std::chrono::seconds>(now - received).count();
  std::int64_t r;
  if (__builtin_add_overflow(seconds_since_push, since, &r)) return k_int64_max;
  return r;
}

bool question_store::store(const std::string& ansi_text, std::int64_t current_time) {
  std::optional<pushed_question> q = read_question_document(ansi_text, current_time);
  // An unreadable document leaves the earlier question in place.
  if (!q) return false;
  q->received = std::chrono::steady_clock::now();
  // Taken only after parsing, so readers wait just for the move.
  std::lock_guard<std::mutex> hold(lock_);
  question_ = std::move(*q);
  return true;
}

pushed_question question_store::last() const {
  std::lock_guard<std::mutex> hold(lock_);
  return question_;
}

void question_store::on_question(const std::string& text, std::int64_t current_time, void* context) {
  if (context) static_cast<question_store*>(context)->store(text, current_time);
}
