// What the teacher's live view shows of the class: one card per pupil
// (connection, question, the points drawn since the last clear or the last
// new question), kept from the classroom server's observers and sent to
// every open view as server-sent events. A view that opens late gets the
// current state once, then the live events; a view that falls too far
// behind is cut off (its browser reconnects and starts again from the
// state), so a slow browser never grows memory without limit nor holds up
// the classroom server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tools/classroom_sim/classroom_server.h"

namespace classroom_sim {

// The events' texts, as sent:
//   event: points  data: {"uid":1024,"page":"1536.12.34.56","points":[[3,120,980],[3,121,985]]}
//                  (a pupil's points in writing order, each [line,x,y], all on that page)
//   event: pupil   data: {"uid":1024,"user":"13800000000","nickname":"...","connection":"in class",
//                         "question":"writing","questionId":7,"clears":1}
//   event: reset   data: {}   (first on every stream: forget every card)
// "connection": "in class", "refused", "left" (said goodbye) or "offline";
// "question": "" (none yet), "writing", "submitted" or "cleared". A pupil
// event with another "questionId" than the card had, or a higher "clears",
// empties the card: the points that follow are the new page's.
// Points come to a view batched: every point a pupil drew on one page since
// the view last took its events, and since that pupil's last pupil event, is
// one `points` event. In a late view's state each point is an event of its own.
std::string point_event(const pen_point& p);  // the event of one point

class teacher_feed {
 public:
  // A pupil's display name from their uid and login name; empty: the login name.
  using nickname_lookup = std::function<std::string(std::int64_t uid, const std::string& user_name)>;

  // Takes the server's pen and pupil observers until destroyed. A stream
  // whose unsent events would pass `max_queued_bytes` is cut off. Each
  // pupil's points since their last clear are kept up to half that many
  // bytes of events (the oldest go first): a late view's state takes at most
  // that half, leaving the other half for the live events.
  explicit teacher_feed(classroom_server& server, nickname_lookup nicknames = {},
                        std::size_t max_queued_bytes = 16u << 20);
  // The same without a server: the class comes through on_pen and on_pupil.
  explicit teacher_feed(nickname_lookup nicknames, std::size_t max_queued_bytes = 16u << 20);
  ~teacher_feed();  // leaves the server's observers empty and ends every stream
  teacher_feed(const teacher_feed&) = delete;
  teacher_feed& operator=(const teacher_feed&) = delete;

  // What the server's observers call. Any thread.
  void on_pen(const pen_point& p);
  void on_pupil(const pupil_change& change);

  class stream {
   public:
    // Waits up to `wait` for events and moves all there are to the end of
    // `out`, never more than the feed's `max_queued_bytes` at once. False
    // once the stream is over: cut off, closed, or the feed gone.
    bool take(std::string& out, std::chrono::milliseconds wait);
    bool cut_off() const;
    // Ends the stream: a waiting take returns at once.
    void close();

   private:
    friend class teacher_feed;
    struct state;
    std::shared_ptr<state> state_;
  };

  // A new stream, starting with the class's current state, unless
  // `max_streams` are open already: then null. Counted and opened in one
  // step, so concurrent calls never pass the limit. The state is copied out
  // of the feed's lock: pupils write on while a late view starts. Any thread.
  std::shared_ptr<stream> open(std::size_t max_streams = SIZE_MAX);
  // Streams open now.
  std::size_t stream_count() const;

 private:
  struct hub;
  classroom_server* server_ = nullptr;
  std::shared_ptr<hub> hub_;
};

}  // namespace classroom_sim
