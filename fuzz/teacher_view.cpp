// The teacher's view's outside input: a command line as the page or the pipe
// sends it, the request headers the view is checked by, a pen point's page
// text (from the pupil's client) written into an event's JSON, and a class as
// a real teacher_feed sees it (pupils, points, clears, views opened, read
// slowly, left unread until cut off, closed), every view's events replayed
// as the page does and held against what the class did.
// The first byte chooses which; the rest is the input.
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tools/classroom_sim/classroom_server.h"
#include "tools/classroom_sim/teacher_feed.h"
#include "tools/classroom_sim/web_service.h"

namespace {

using classroom_sim::pen_point;
using classroom_sim::pupil_change;
using classroom_sim::teacher_feed;

void check(bool ok) {
  if (!ok) std::abort();
}

struct input {
  const std::uint8_t* at;
  const std::uint8_t* end;
  bool empty() const { return at == end; }
  std::uint8_t byte() { return at == end ? 0 : *at++; }
  std::string text(std::size_t most) {
    std::string out;
    for (std::size_t n = byte() % (most + 1); n > 0 && at != end; --n) out += static_cast<char>(*at++);
    return out;
  }
};

// A point as the class drew it: its number (sent as x) and page.
using drawn = std::pair<std::uint32_t, std::string>;

// What the teacher sees of one pupil, as the page keeps it.
struct seen_card {
  int clears = 0;
  std::int32_t question_id = 0;
  std::vector<drawn> points;
};

// One open view and what its reader has made of the events so far.
struct view {
  std::shared_ptr<teacher_feed::stream> stream;
  std::map<std::int64_t, seen_card> cards;
  bool started = false;
  bool over = false;
  bool whole = false;  // its state at opening was small enough to come whole
};

Json::Value parse_json(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value v;
  check(reader->parse(text.data(), text.data() + text.size(), &v, nullptr));
  check(v.isObject());
  return v;
}

// Reads whole events as the page does: a reset forgets every card, a pupil
// whose clears or question changed has an empty page, a batch of points is
// drawn on its pupil's.
void replay(view& v, const std::string& chunk) {
  std::size_t at = 0;
  if (!v.started) {
    const std::string retry = "retry: 1000\n\n";
    check(chunk.compare(0, retry.size(), retry) == 0);
    at = retry.size();
    v.started = true;
  }
  while (at < chunk.size()) {
    check(chunk.compare(at, 7, "event: ") == 0);
    const auto name_end = chunk.find('\n', at);
    check(name_end != std::string::npos);
    const std::string name = chunk.substr(at + 7, name_end - at - 7);
    check(chunk.compare(name_end + 1, 6, "data: ") == 0);
    const auto data_end = chunk.find("\n\n", name_end + 1);
    check(data_end != std::string::npos);
    const std::string data = chunk.substr(name_end + 7, data_end - name_end - 7);
    check(data.find('\n') == std::string::npos && data.find('\r') == std::string::npos);
    at = data_end + 2;
    const Json::Value e = parse_json(data);
    if (name == "reset") {
      v.cards.clear();
    } else if (name == "pupil") {
      check(e["uid"].isIntegral() && e["clears"].isInt() && e["connection"].isString() &&
            e["question"].isString() && e["nickname"].isString() && e["questionId"].isInt());
      seen_card& c = v.cards[e["uid"].asInt64()];
      if (c.clears != e["clears"].asInt() || c.question_id != e["questionId"].asInt()) {
        c.clears = e["clears"].asInt();
        c.question_id = e["questionId"].asInt();
        c.points.clear();
      }
    } else {
      check(name == "points");
      check(e["uid"].isIntegral() && e["page"].isString() && e["points"].isArray() && !e["points"].empty());
      seen_card& c = v.cards[e["uid"].asInt64()];
      for (const auto& point : e["points"]) {
        check(point.isArray() && point.size() == 3 && point[0].isInt() && point[1].isUInt() && point[2].isUInt());
        c.points.emplace_back(point[1].asUInt(), e["page"].asString());
      }
    }
  }
}

void drive_feed(input in) {
  // Either so large that nothing is ever trimmed, or small enough to trim and cut.
  const std::uint8_t mode = in.byte();
  const std::size_t limit = mode % 2 == 0 ? std::size_t{1} << 20 : std::size_t{64} << ((mode >> 1) % 8);
  constexpr std::size_t k_max_views = 4;
  auto feed = std::make_unique<teacher_feed>(
      [](std::int64_t uid, const std::string& user) { return uid % 2 == 0 ? user + "!" : std::string(); }, limit);

  std::map<std::int64_t, seen_card> cls;  // what the class drew since each pupil's last clear
  std::map<std::int64_t, std::size_t> bytes;  // of their point events
  auto total_bytes = [&] {
    std::size_t n = 0;
    for (const auto& [uid, b] : bytes) n += b;
    return n;
  };
  std::uint32_t next_point = 0;
  std::vector<view> views;

  auto draw = [&](std::int64_t uid, std::int32_t line, const std::string& page) {
    pen_point p;
    p.uid = uid;
    p.line = line;
    p.x = next_point++;
    p.page = page;
    feed->on_pen(p);
    cls[uid].points.emplace_back(p.x, page);
    bytes[uid] += classroom_sim::point_event(p).size();
  };
  auto read = [&](view& v) {
    if (v.over) return;
    std::string chunk;
    if (!v.stream->take(chunk, std::chrono::milliseconds(0))) {
      check(chunk.empty());
      v.over = true;
      return;
    }
    check(chunk.size() <= limit);
    replay(v, chunk);
    // Up to date now: every pupil's page is the newest part of what they drew.
    for (const auto& [uid, seen] : v.cards) {
      const auto& all = cls[uid].points;
      check(seen.points.size() <= all.size());
      check(std::equal(seen.points.begin(), seen.points.end(), all.end() - static_cast<std::ptrdiff_t>(seen.points.size())));
      check(seen.clears == cls[uid].clears);
      check(seen.question_id == cls[uid].question_id);
    }
    if (v.whole && total_bytes() <= limit / 4) {
      for (const auto& [uid, card] : cls) check(v.cards.count(uid) == 1 && v.cards.at(uid).points == card.points);
    }
  };

  while (!in.empty()) {
    const std::uint8_t op = in.byte();
    switch (op % 8) {
      case 0: {
        pupil_change c;
        c.what = static_cast<pupil_change::kind>(in.byte() % 9);
        c.uid = in.byte() % 4;
        c.in_class = in.byte() % 2 == 1;
        c.question_id = static_cast<std::int8_t>(in.byte());
        c.user_name = in.text(8);
        feed->on_pupil(c);
        seen_card& card = cls[c.uid];
        if (c.what == pupil_change::kind::clear) {
          ++card.clears;
          card.points.clear();
          bytes[c.uid] = 0;
        }
        // Another question starts a clean page; the same one keeps it.
        if ((c.what == pupil_change::kind::question || c.what == pupil_change::kind::repush) &&
            c.question_id != card.question_id) {
          card.question_id = c.question_id;
          card.points.clear();
          bytes[c.uid] = 0;
        }
        break;
      }
      case 1: {
        const std::int64_t uid = in.byte() % 4;
        const std::int32_t line = static_cast<std::int8_t>(in.byte());
        draw(uid, line, in.text(12));
        break;
      }
      case 2: {  // a stroke: many points at once
        const std::int64_t uid = in.byte() % 4;
        const std::string page = in.text(4);
        for (int n = in.byte() % 64; n > 0; --n) draw(uid, 1, page);
        break;
      }
      case 3: {
        const std::size_t open_before = feed->stream_count();
        view v;
        v.whole = limit >= (std::size_t{1} << 20) && total_bytes() <= limit / 4;
        v.stream = feed->open(k_max_views);
        check((v.stream == nullptr) == (open_before >= k_max_views));
        check(feed->stream_count() <= k_max_views);
        if (v.stream) views.push_back(std::move(v));
        break;
      }
      case 4:
        if (!views.empty()) read(views[in.byte() % views.size()]);
        break;
      case 5:
        if (!views.empty()) views[in.byte() % views.size()].stream->close();
        break;
      case 6:  // a browser gone without a word
        if (!views.empty()) views.erase(views.begin() + in.byte() % views.size());
        break;
      default:
        for (auto& v : views) read(v);
        break;
    }
  }
  for (auto& v : views) read(v);
  feed.reset();
  for (auto& v : views) {
    std::string rest;
    check(!v.stream->take(rest, std::chrono::milliseconds(0)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      // No pupil is connected: every command answers, none sends.
      static classroom_sim::classroom_server server;
      if (server.execute(rest).empty()) std::abort();
      break;
    }
    case 1: {
      std::istringstream in(rest);
      std::string remote, host, origin;
      std::getline(in, remote);
      std::getline(in, host);
      std::getline(in, origin);
      classroom_sim::teacher_access_refusal(remote, host, origin, true, false);
      classroom_sim::teacher_access_refusal(remote, host, origin, false, true);
      break;
    }
    case 3:
      drive_feed({data + 1, data + size});
      break;
    default: {
      classroom_sim::pen_point p;
      p.uid = 1024;
      p.page = rest;
      const std::string text = classroom_sim::point_event(p);
      const std::string head = "event: points\ndata: ";
      if (text.rfind(head, 0) != 0 || text.size() < head.size() + 2 || text.substr(text.size() - 2) != "\n\n") {
        std::abort();
      }
      const std::string json = text.substr(head.size(), text.size() - head.size() - 2);
      // One event: no line break may reach the stream.
      if (json.find('\n') != std::string::npos || json.find('\r') != std::string::npos) std::abort();
      Json::CharReaderBuilder builder;
      std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
      Json::Value v;
      if (!reader->parse(json.data(), json.data() + json.size(), &v, nullptr)) std::abort();
      if (v["page"].asString() != rest || v["uid"].asInt64() != 1024 || v["points"].size() != 1) std::abort();
      break;
    }
  }
  return 0;
}
