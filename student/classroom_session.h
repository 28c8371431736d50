// The pupil's side of the classroom exchange: the six senders, the receive
// routine that turns the server's frames into window messages for the
// notification window, and the question state shared with the main window.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/if_socket_json_packet.h"
#include "platform/window_messages.h"

class MSGProtocol;
class MSGQuestion;

class classroom_session {
 public:
  // The process-wide session over the process-wide classroom connection.
  // Created on first use; at exit it disconnects (joining the receive thread).
  static classroom_session& instance();

  // A session with a connection of its own (tests make their own).
  classroom_session();
  ~classroom_session();
  classroom_session(const classroom_session&) = delete;
  classroom_session& operator=(const classroom_session&) = delete;

  // The connection (see if_socket_json_packet for each call's thread):
  // connect on the connect thread starts the receive routine and the sending
  // thread; close_after_sending when the pupil leaves a lesson (what is queued,
  // the goodbye, gets up to the limit to go out; the routine then ends by
  // itself and posts WM_CLASSROOM_LINK 1); disconnect when the main window
  // closes (the same, then waits for both threads to end).
  if_socket_json_packet& connection() { return link_; }
  bool connect(const std::string& address, int port, const connect_abort* abort = nullptr) {
    return link_.connect(address, port, abort);
  }
  void close() { link_.close(); }
  void close_after_sending(std::chrono::milliseconds limit) { link_.close_after_sending(limit); }
  void disconnect(std::chrono::milliseconds grace = std::chrono::milliseconds(0)) { link_.disconnect(grace); }
  bool connected() const { return link_.connected(); }
  // True when the peer has closed the link (or none is open), before the
  // receive routine reports it. Any thread.
  bool peer_closed() { return link_.peer_closed(); }

  // Senders. User-interface thread. True when the frame was queued for the
  // link's sending thread, which writes frames in the order queued; none of
  // them waits for the socket. Ids are the pupil's uid, the lesson's class id
  // and room id as 32-bit signed values; they go out widened with their sign.
  // While the link is down each logs "Error: Connect Failed!\n" (send_pen
  // nothing) and returns false; a frame that cannot be queued (the link is
  // closing or its queue is full) logs the sender's failure line (send_pen
  // nothing). Texts go out as given (the phone number and the 32-digit
  // password digest).
  bool send_login(const std::string& phone, const std::string& password_digest,
                  std::int32_t uid, std::int32_t class_id, std::int32_t room_id);
  bool send_bye(std::int32_t uid, std::int32_t class_id, std::int32_t room_id);
  bool send_ping(std::int32_t uid, std::int32_t class_id, std::int32_t room_id);
  // One frame per pen point; no log line either way, so it keeps up with the pen.
  bool send_pen(std::int32_t uid, std::int32_t class_id, std::int32_t room_id, std::int32_t line,
                std::uint32_t x, std::uint32_t y, const std::string& page);
  bool send_question_end(std::int32_t uid, std::int32_t class_id, std::int32_t room_id);
  bool send_clear_pen_path(std::int32_t uid, std::int32_t class_id, std::int32_t room_id);

  // The main window's question handler and its context (see
  // if_socket_json_packet::question_handler for the contract: receive thread,
  // no window, store and return). Set when the window opens; clear it (null)
  // before the context goes away: once the call returns, the handler no
  // longer runs. User-interface thread.
  void set_question_handler(if_socket_json_packet::question_handler handler, void* context) {
    link_.set_question_handler(handler, context);
  }

  // The question the pupil has finished, under the question lock: set when
  // the question end is sent, reset to (-1, -1, -1) after the teacher
  // gathers the answers, so that a re-push then counts as unfinished.
  // User-interface thread.
  void set_last_submitted(std::int32_t class_id, std::int32_t room_id, std::int32_t question_id);
  void reset_last_submitted();

  // Answers to pings received so far, over every link. Any thread.
  std::uint64_t ping_answers() const { return ping_answers_.load(); }

  // qId of the last question that counted as new; -1 before the first. Any thread.
  std::int32_t last_pushed_question_id() const;

  // A window that keeps up with any burst of pushes: while a question message
  // (WM_QUESTION_PUSHED or WM_QUESTION_REPUSHED) waits for the window, later
  // pushes post nothing more (each is still classified and logged, and the
  // question handler still stores the newest); a new question outranks a
  // re-push waiting. The restore request goes with them. The window then
  // takes what waits with take_question_message() when a question message
  // arrives. Off by default: every push posts its own message. Setting it
  // (either way) forgets a message that waited. User-interface thread.
  void set_question_messages_coalesced(bool on);
  // What waits for the window: WM_QUESTION_PUSHED, WM_QUESTION_REPUSHED, or
  // 0 when nothing does (the message was taken already); nothing waits after
  // the call. User-interface thread.
  UINT take_question_message();

 private:
  // The receive routine: reads frames until a read fails, then posts
  // WM_CLASSROOM_LINK 1 and ends with 0. Never ends on bad input.
  static unsigned JsonRecvRoutine(if_socket_json_packet* link, void* self);
  void handle_frame(unsigned type, const MSGProtocol& envelope);
  void handle_question(const MSGQuestion& question);
  bool send(const MSGProtocol& envelope, unsigned type, bool quiet, const char* failure_line);

  // Guards the last pushed question id and the last-submitted ids; never
  // held together with the connection's send lock.
  mutable std::mutex question_lock_;
  std::int32_t last_pushed_question_id_ = -1;
  std::int32_t submitted_class_id_ = 0;
  std::int32_t submitted_room_id_ = 0;
  std::int32_t submitted_question_id_ = 0;
  bool coalesced_ = false;
  UINT waiting_question_message_ = 0;
  std::atomic<std::uint64_t> ping_answers_{0};

  // Last, so it is destroyed first: the receive thread is joined before the
  // state it uses goes away.
  if_socket_json_packet link_;
};
