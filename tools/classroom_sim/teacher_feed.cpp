// The teacher's live view's events: a model of the class and a bounded
// outgoing buffer per open view.
#include "tools/classroom_sim/teacher_feed.h"

#include <json/json.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <tuple>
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

// A pupil's points on one page, batched into one event:
//   event: points\ndata: {"uid":1024,"page":"1536.12.34.56","points":[[3,120,980],[3,121,985]]}
std::string points_head(std::int64_t uid, const std::string& page) {
  std::string out = "event: points\ndata: {\"uid\":";
  out += std::to_string(uid);
  out += ",\"page\":";
  append_json_string(out, page);
  out += ",\"points\":[";
  return out;
}
constexpr std::string_view k_points_tail = "]}\n\n";

void append_point(std::string& out, const pen_point& p) {
  out += '[';
  out += std::to_string(p.line);
  out += ',';
  out += std::to_string(p.x);
  out += ',';
  out += std::to_string(p.y);
  out += ']';
}

// Point events are kept in runs of about this many bytes. A run is sealed
// (never changed again) when full or when a view opens, and then shared with
// the views that open: their state is copied out of the lock.
constexpr std::size_t k_run_bytes = 64 * 1024;

using text_ptr = std::shared_ptr<const std::string>;

// The first byte of an event at or after `at` (the size when none): events
// end in "\n\n" and hold no other, as their JSON escapes line breaks.
std::size_t event_start_at_or_after(const std::string& text, std::size_t at) {
  if (at == 0) return 0;
  if (at >= text.size()) return text.size();
  const auto end = text.find("\n\n", at >= 2 ? at - 2 : 0);
  return end == std::string::npos ? text.size() : end + 2;
}

// The bytes of a run from `from` on.
struct piece {
  text_ptr text;
  std::size_t from = 0;
  std::size_t size() const { return text->size() - from; }
};

struct card {
  std::int64_t uid = 0;
  std::string user;
  std::string nickname;
  std::string connection = "offline";
  std::string question;
  std::int32_t question_id = 0;
  int clears = 0;
  text_ptr pupil_text;  // the card's pupil event; null until first needed
  // The point events since the last clear: sealed runs, the first from
  // `first_from` on, then the open one.
  std::deque<text_ptr> runs;
  std::size_t first_from = 0;
  std::string open_run;
  std::size_t point_bytes = 0;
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

// What a late view gets of one card, copied under the hub's lock.
struct card_copy {
  text_ptr pupil;
  std::vector<piece> points;
  std::size_t point_bytes = 0;
};

// The newest events of `from`, at most `budget` bytes of them, appended to `out`.
void append_newest(const std::vector<piece>& from, std::size_t budget, std::string& out) {
  std::size_t first = from.size();
  std::size_t first_from = 0;
  std::size_t left = budget;
  while (first > 0) {
    const piece& p = from[first - 1];
    if (p.size() <= left) {
      left -= p.size();
      --first;
      first_from = p.from;
      continue;
    }
    const std::size_t cut = event_start_at_or_after(*p.text, p.text->size() - left);
    if (cut < p.text->size()) {
      --first;
      first_from = cut;
    }
    break;
  }
  for (std::size_t i = first; i < from.size(); ++i) {
    const std::size_t at = i == first ? first_from : from[i].from;
    out.append(*from[i].text, at, std::string::npos);
  }
}

}  // namespace

std::string point_event(const pen_point& p) {
  std::string out = points_head(p.uid, p.page);
  append_point(out, p);
  out += k_points_tail;
  return out;
}

struct teacher_feed::stream::state {
  std::mutex mutex;
  std::condition_variable wake;
  std::string snapshot;  // the state at opening; counted against the limit with `live`
  // The live events not yet taken, in order: a pupil's event as it is, and
  // each pupil's points since their last event (on one page) as one batch,
  // its text the points only, written out whole when taken.
  struct item {
    std::int64_t uid = 0;
    bool points = false;
    std::string page;
    std::string text;
  };
  std::vector<item> live;
  std::map<std::int64_t, std::size_t> open_batch;  // a pupil's batch still taking points
  std::size_t live_bytes = 0;  // as they will be written
  bool cut_off = false;
  bool closed = false;

  bool empty() const { return snapshot.empty() && live.empty(); }

  // Mutex held. Cuts the stream off, dropping what it holds.
  void cut() {
    cut_off = true;
    std::string().swap(snapshot);
    std::vector<item>().swap(live);
    open_batch.clear();
    live_bytes = 0;
    wake.notify_all();
  }
};

struct teacher_feed::hub {
  nickname_lookup nicknames;
  std::size_t max_queued_bytes = 0;
  std::size_t max_point_bytes = 0;  // a card's, and so a late view's

  mutable std::mutex mutex;  // guards everything below; taken before a stream's own
  std::map<std::int64_t, card> cards;
  std::vector<std::weak_ptr<stream::state>> streams;
  bool gone = false;

  card& card_of(std::int64_t uid) {
    card& c = cards[uid];
    c.uid = uid;
    return c;
  }

  // Hub mutex held. Hands `add` every open stream (under its own lock) and
  // drops the ones that are over. `add` returns false when the stream cannot
  // take what it was given without passing the limit: then it is cut off.
  template <typename add_fn>
  void publish(add_fn add) {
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
      // Only an empty buffer can have a reader waiting on it.
      const bool was_empty = s->empty();
      if (!add(*s)) {
        s->cut();
        continue;
      }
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

  // Hub mutex held. A pupil's event: after it, their points start a new batch.
  void publish_event(std::int64_t uid, const std::string& text) {
    publish([&](stream::state& s) {
      if (s.snapshot.size() + s.live_bytes + text.size() > max_queued_bytes) return false;
      s.open_batch.erase(uid);
      s.live.push_back({uid, false, std::string(), text});
      s.live_bytes += text.size();
      return true;
    });
  }

  // Hub mutex held. `point` is the point's "[line,x,y]".
  void publish_point(const pen_point& p, const std::string& point) {
    publish([&](stream::state& s) {
      auto batch = s.open_batch.find(p.uid);
      if (batch != s.open_batch.end() && s.live[batch->second].page == p.page) {
        if (s.snapshot.size() + s.live_bytes + 1 + point.size() > max_queued_bytes) return false;
        std::string& text = s.live[batch->second].text;
        text += ',';
        text += point;
        s.live_bytes += 1 + point.size();
        return true;
      }
      const std::size_t size = points_head(p.uid, p.page).size() + point.size() + k_points_tail.size();
      if (s.snapshot.size() + s.live_bytes + size > max_queued_bytes) return false;
      s.open_batch[p.uid] = s.live.size();
      s.live.push_back({p.uid, true, p.page, point});
      s.live_bytes += size;
      return true;
    });
  }

  // Hub mutex held.
  std::size_t open_streams() const {
    std::size_t n = 0;
    for (const auto& weak : streams) {
      if (auto s = weak.lock()) {
        std::lock_guard<std::mutex> hold(s->mutex);
        if (!s->closed && !s->cut_off) ++n;
      }
    }
    return n;
  }

  // Hub mutex held. Keeps the newest events within max_point_bytes.
  void keep_point(card& c, const std::string& text) {
    c.open_run += text;
    c.point_bytes += text.size();
    if (c.open_run.size() >= k_run_bytes) seal(c);
    while (c.point_bytes > max_point_bytes) {
      const std::size_t excess = c.point_bytes - max_point_bytes;
      if (c.runs.empty()) {
        const std::size_t cut = event_start_at_or_after(c.open_run, excess);
        c.open_run.erase(0, cut);
        c.point_bytes -= cut;
        continue;
      }
      const std::string& first = *c.runs.front();
      const std::size_t cut = event_start_at_or_after(first, c.first_from + excess);
      c.point_bytes -= cut - c.first_from;
      c.first_from = cut;
      if (cut == first.size()) {
        c.runs.pop_front();
        c.first_from = 0;
      }
    }
  }

  static void seal(card& c) {
    if (c.open_run.empty()) return;
    c.runs.push_back(std::make_shared<const std::string>(std::move(c.open_run)));
    c.open_run = std::string();
  }

  static void forget_points(card& c) {
    c.runs.clear();
    c.first_from = 0;
    std::string().swap(c.open_run);
    c.point_bytes = 0;
  }

  // Hub mutex held.
  void publish_card(card& c) {
    c.pupil_text = std::make_shared<const std::string>(pupil_event(c));
    publish_event(c.uid, *c.pupil_text);
  }

  void on_pen(const pen_point& p) {
    const std::string text = point_event(p);
    std::string point;
    append_point(point, p);
    std::lock_guard<std::mutex> lock(mutex);
    if (gone) return;
    card& c = card_of(p.uid);
    // Writing again after a clear.
    if (c.question == "cleared") {
      c.question = "writing";
      publish_card(c);
    }
    keep_point(c, text);
    publish_point(p, point);
  }

  void on_pupil(const pupil_change& change) {
    std::lock_guard<std::mutex> lock(mutex);
    if (gone) return;
    card& c = card_of(change.uid);
    // What the teacher sees of the card, to tell whether it changed.
    auto shown = [](const card& k) {
      return std::make_tuple(k.user, k.nickname, k.connection, k.question, k.question_id, k.clears);
    };
    const auto before = shown(c);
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
        // Another question starts a clean page; the same one again (a re-push,
        // a late joiner's push) keeps what the pupil wrote for it.
        if (change.question_id != c.question_id) forget_points(c);
        c.question = "writing";
        c.question_id = change.question_id;
        break;
      case kind::question_end:
        c.question = "submitted";
        break;
      case kind::clear:
        ++c.clears;
        // A clear of an empty page (a new question's) changes nothing the teacher sees.
        if (c.point_bytes > 0 && !c.question.empty()) c.question = "cleared";
        forget_points(c);
        break;
      case kind::gather:
      case kind::end:
        break;
    }
    if (shown(c) != before) publish_card(c);
  }
};

teacher_feed::teacher_feed(nickname_lookup nicknames, std::size_t max_queued_bytes)
    : hub_(std::make_shared<hub>()) {
  hub_->nicknames = std::move(nicknames);
  hub_->max_queued_bytes = max_queued_bytes;
  hub_->max_point_bytes = max_queued_bytes / 2;
}

teacher_feed::teacher_feed(classroom_server& server, nickname_lookup nicknames, std::size_t max_queued_bytes)
    : teacher_feed(std::move(nicknames), max_queued_bytes) {
  server_ = &server;
  // The observers hold the hub, so a call under way outlives the feed safely.
  server_->set_pen_observer([h = hub_](const pen_point& p) { h->on_pen(p); });
  server_->set_pupil_observer([h = hub_](const pupil_change& c) { h->on_pupil(c); });
}

teacher_feed::~teacher_feed() {
  if (server_ != nullptr) {
    server_->set_pen_observer(nullptr);
    server_->set_pupil_observer(nullptr);
  }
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

void teacher_feed::on_pen(const pen_point& p) { hub_->on_pen(p); }

void teacher_feed::on_pupil(const pupil_change& change) { hub_->on_pupil(change); }

std::shared_ptr<teacher_feed::stream> teacher_feed::open(std::size_t max_streams) {
  auto s = std::make_shared<stream>();
  s->state_ = std::make_shared<stream::state>();
  std::vector<card_copy> copies;
  {
    std::lock_guard<std::mutex> lock(hub_->mutex);
    if (hub_->gone) {
      s->state_->closed = true;
      return s;
    }
    if (hub_->open_streams() >= max_streams) return nullptr;
    copies.reserve(hub_->cards.size());
    for (auto& [uid, c] : hub_->cards) {
      card_copy copy;
      if (!c.pupil_text) c.pupil_text = std::make_shared<const std::string>(pupil_event(c));
      copy.pupil = c.pupil_text;
      hub::seal(c);
      for (std::size_t i = 0; i < c.runs.size(); ++i) copy.points.push_back({c.runs[i], i == 0 ? c.first_from : 0});
      copy.point_bytes = c.point_bytes;
      copies.push_back(std::move(copy));
    }
    // Events from now on go to the stream, after the state copied above.
    hub_->streams.push_back(s->state_);
  }

  const std::size_t limit = hub_->max_queued_bytes;
  // The browser reconnects a second after a cut; it then starts from the state again.
  std::string snapshot = "retry: 1000\n\nevent: reset\ndata: {}\n\n";
  for (const card_copy& c : copies) snapshot += *c.pupil;
  // The points share what is left of half the limit; a card that needs less
  // than an equal share leaves the rest to the others. Each keeps its newest.
  std::size_t budget = hub_->max_point_bytes > snapshot.size() ? hub_->max_point_bytes - snapshot.size() : 0;
  std::vector<std::size_t> order(copies.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return copies[a].point_bytes < copies[b].point_bytes; });
  std::vector<std::size_t> share(copies.size(), 0);
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::size_t i = order[k];
    share[i] = std::min(copies[i].point_bytes, budget / (order.size() - k));
    budget -= share[i];
  }
  for (std::size_t i = 0; i < copies.size(); ++i) append_newest(copies[i].points, share[i], snapshot);

  std::lock_guard<std::mutex> lock(s->state_->mutex);
  stream::state& st = *s->state_;
  if (st.closed || st.cut_off) return s;
  if (snapshot.size() + st.live_bytes > limit) {
    // Not even the pupils' cards fit: the view cannot be served.
    st.cut();
  } else {
    st.snapshot = std::move(snapshot);
    st.wake.notify_all();
  }
  return s;
}

std::size_t teacher_feed::stream_count() const {
  std::lock_guard<std::mutex> lock(hub_->mutex);
  return hub_->open_streams();
}

bool teacher_feed::stream::take(std::string& out, std::chrono::milliseconds wait) {
  state& s = *state_;
  std::vector<state::item> live;
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    s.wake.wait_for(lock, wait, [&] { return s.closed || s.cut_off || !s.empty(); });
    if (s.closed || s.cut_off) return false;
    if (!s.snapshot.empty()) {
      out += s.snapshot;
      std::string().swap(s.snapshot);
    }
    live.swap(s.live);
    s.open_batch.clear();
    s.live_bytes = 0;
  }
  // Written out of the lock: the class goes on meanwhile.
  for (const state::item& i : live) {
    if (!i.points) {
      out += i.text;
      continue;
    }
    out += points_head(i.uid, i.page);
    out += i.text;
    out += k_points_tail;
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
