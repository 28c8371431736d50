// The teacher's live view's events: a model of the class and a bounded
// outgoing buffer per open view.
#include "tools/classroom_sim/teacher_feed.h"

#include <json/json.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

namespace classroom_sim {
namespace {

void append_json_string(std::string& out, const std::string& s) {
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
      out += escaped;
    } else {
      out += ch;
    }
  }
  out += '"';
}

struct drawn_point {
  std::int32_t line = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::string page;
};

struct card {
  std::int64_t uid = 0;
  std::string user;
  std::string nickname;
  std::string connection = "offline";
  std::string question;
  std::int32_t question_id = 0;
  int clears = 0;
  std::vector<drawn_point> points;  // since the last clear
};

std::string pupil_event(const card& c) {
  Json::Value v(Json::objectValue);
  v["uid"] = Json::Int64(c.uid);
  v["user"] = c.user;
  v["nickname"] = c.nickname;
  v["connection"] = c.connection;
  v["question"] = c.question;
  v["questionId"] = c.question_id;
  v["clears"] = c.clears;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return "event: pupil\ndata: " + Json::writeString(writer, v) + "\n\n";
}

}  // namespace

std::string point_event(const pen_point& p) {
  std::string out = "event: point\ndata: {\"uid\":";
  out += std::to_string(p.uid);
  out += ",\"line\":";
  out += std::to_string(p.line);
  out += ",\"x\":";
  out += std::to_string(p.x);
  out += ",\"y\":";
  out += std::to_string(p.y);
  out += ",\"page\":";
  append_json_string(out, p.page);
  out += "}\n\n";
  return out;
}

struct teacher_feed::stream::state {
  std::mutex mutex;
  std::condition_variable wake;
  std::string snapshot;  // the state at opening, not counted against the limit
  std::string live;
  bool cut_off = false;
  bool closed = false;
};

struct teacher_feed::hub {
  nickname_lookup nicknames;
  std::size_t max_queued_bytes = 0;

  std::mutex mutex;  // guards everything below; taken before a stream's own
  std::map<std::int64_t, card> cards;
  std::vector<std::weak_ptr<stream::state>> streams;
  bool gone = false;

  card& card_of(std::int64_t uid) {
    card& c = cards[uid];
    c.uid = uid;
    return c;
  }

  // Hub mutex held.
  void publish(const std::string& text) {
    bool prune = false;
    for (const auto& weak : streams) {
      auto s = weak.lock();
      if (!s) {
        prune = true;
        continue;
      }
      std::lock_guard<std::mutex> lock(s->mutex);
      if (s->closed || s->cut_off) {
        prune = true;
        continue;
      }
      if (s->live.size() + text.size() > max_queued_bytes) {
        s->cut_off = true;
        std::string().swap(s->live);
        s->wake.notify_all();
        continue;
      }
      // Only an empty buffer can have a reader waiting on it.
      const bool was_empty = s->live.empty() && s->snapshot.empty();
      s->live += text;
      if (was_empty) s->wake.notify_all();
    }
    if (prune) {
      std::erase_if(streams, [](const std::weak_ptr<stream::state>& weak) {
        auto s = weak.lock();
        if (!s) return true;
        std::lock_guard<std::mutex> lock(s->mutex);
        return s->closed || s->cut_off;
      });
    }
  }

  void on_pen(const pen_point& p) {
    const std::string text = point_event(p);
    std::lock_guard<std::mutex> lock(mutex);
    if (gone) return;
    card& c = card_of(p.uid);
    c.points.push_back({p.line, p.x, p.y, p.page});
    // Writing again after a clear.
    if (c.question == "cleared") {
      c.question = "writing";
      publish(pupil_event(c));
    }
    publish(text);
  }

  void on_pupil(const pupil_change& change) {
    std::lock_guard<std::mutex> lock(mutex);
    if (gone) return;
    card& c = card_of(change.uid);
    const card before = card{c.uid, c.user, c.nickname, c.connection, c.question, c.question_id, c.clears, {}};
    if (!change.user_name.empty() && change.user_name != c.user) {
      c.user = change.user_name;
      c.nickname = nicknames ? nicknames(change.uid, c.user) : std::string();
      if (c.nickname.empty()) c.nickname = c.user;
    }
    if (c.nickname.empty()) c.nickname = "pupil " + std::to_string(c.uid);
    using kind = pupil_change::kind;
    switch (change.what) {
      case kind::login:
        c.connection = change.in_class ? "in class" : "refused";
        break;
      case kind::bye:
        c.connection = change.in_class ? "in class" : "left";
        break;
      case kind::closed:
        if (change.in_class) {
          c.connection = "in class";
        } else if (c.connection == "in class") {
          c.connection = "offline";
        }
        break;
      case kind::question:
      case kind::repush:
        c.question = "writing";
        c.question_id = change.question_id;
        break;
      case kind::question_end:
        c.question = "submitted";
        break;
      case kind::clear:
        ++c.clears;
        // A clear of an empty page (a new question's) changes nothing the teacher sees.
        if (!c.points.empty() && !c.question.empty()) c.question = "cleared";
        c.points.clear();
        c.points.shrink_to_fit();
        break;
      case kind::gather:
      case kind::end:
        break;
    }
    if (c.user != before.user || c.nickname != before.nickname || c.connection != before.connection ||
        c.question != before.question || c.question_id != before.question_id || c.clears != before.clears) {
      publish(pupil_event(c));
    }
  }
};

teacher_feed::teacher_feed(classroom_server& server, nickname_lookup nicknames, std::size_t max_queued_bytes)
    : server_(server), hub_(std::make_shared<hub>()) {
  hub_->nicknames = std::move(nicknames);
  hub_->max_queued_bytes = max_queued_bytes;
  // The observers hold the hub, so a call under way outlives the feed safely.
  server_.set_pen_observer([h = hub_](const pen_point& p) { h->on_pen(p); });
  server_.set_pupil_observer([h = hub_](const pupil_change& c) { h->on_pupil(c); });
}

teacher_feed::~teacher_feed() {
  server_.set_pen_observer(nullptr);
  server_.set_pupil_observer(nullptr);
  std::lock_guard<std::mutex> lock(hub_->mutex);
  hub_->gone = true;
  for (const auto& weak : hub_->streams) {
    if (auto s = weak.lock()) {
      std::lock_guard<std::mutex> hold(s->mutex);
      s->closed = true;
      s->wake.notify_all();
    }
  }
  hub_->streams.clear();
}

std::shared_ptr<teacher_feed::stream> teacher_feed::open() {
  auto s = std::make_shared<stream>();
  s->state_ = std::make_shared<stream::state>();
  // The browser reconnects a second after a cut; it then starts from the state again.
  std::string snapshot = "retry: 1000\n\nevent: reset\ndata: {}\n\n";
  std::lock_guard<std::mutex> lock(hub_->mutex);
  for (const auto& [uid, c] : hub_->cards) snapshot += pupil_event(c);
  pen_point p;
  for (const auto& [uid, c] : hub_->cards) {
    p.uid = uid;
    for (const drawn_point& d : c.points) {
      p.line = d.line;
      p.x = d.x;
      p.y = d.y;
      p.page = d.page;
      snapshot += point_event(p);
    }
  }
  s->state_->snapshot = std::move(snapshot);
  if (hub_->gone) {
    s->state_->closed = true;
  } else {
    hub_->streams.push_back(s->state_);
  }
  return s;
}

std::size_t teacher_feed::stream_count() const {
  std::lock_guard<std::mutex> lock(hub_->mutex);
  std::size_t n = 0;
  for (const auto& weak : hub_->streams) {
    if (auto s = weak.lock()) {
      std::lock_guard<std::mutex> hold(s->mutex);
      if (!s->closed && !s->cut_off) ++n;
    }
  }
  return n;
}

bool teacher_feed::stream::take(std::string& out, std::chrono::milliseconds wait) {
  state& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  s.wake.wait_for(lock, wait, [&] { return s.closed || s.cut_off || !s.snapshot.empty() || !s.live.empty(); });
  if (s.closed || s.cut_off) return false;
  if (!s.snapshot.empty()) {
    out += s.snapshot;
    std::string().swap(s.snapshot);
  }
  if (out.empty()) {
    out.swap(s.live);
  } else {
    out += s.live;
    s.live.clear();
  }
  return true;
}

bool teacher_feed::stream::cut_off() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->cut_off;
}

void teacher_feed::stream::close() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->closed = true;
  state_->wake.notify_all();
}

}  // namespace classroom_sim
