// Classroom messages sent by the pupil and the receive routine for the server's.
#include "student/classroom_session.h"

#include <exception>

#include <glog/logging.h>

#include "common/UtilsEx.h"
#include "platform/message_queue.h"
#include "proto/mediaprotocol.pb.h"
#include "student/startup_values.h"

namespace {

// Outgoing calls build a protobuf envelope with one message filled in and hand it through one
// shared helper to the connection, which queues it. Incoming frames are read in a loop on the
// receive thread, parsed and dispatched by the type in their header, and most outcomes reach the
// user interface as posted window messages. A pushed question takes a longer path: its text goes
// to the registered handler first, then its id is compared with the last pushed and last submitted
// ones to choose a message. Those ids and the coalescing state are shared between threads under
// one mutex, while ping answers are an atomic count.
constexpr const char* k_user_type = "student";

void post(UINT msg, WPARAM wparam = 0) {
  PostMessage(startup_values::notification_window(), msg, wparam, 0);
}

// A template because generated protobuf classes share no base class that declares these setters;
// it fits any message with uid, clsid and roomid.
template <typename M>
void fill_ids(M& m, std::int32_t uid, std::int32_t class_id, std::int32_t room_id) {
  m.set_uid(uid);
  m.set_clsid(class_id);
  m.set_roomid(room_id);
}

}  // namespace

classroom_session& classroom_session::instance() {
  static classroom_session session;
  return session;
}

// The link is given this object's address as the routine's context, so the session must stay at
// one address; copying is deleted in the class.
classroom_session::classroom_session() : link_(&classroom_session::JsonRecvRoutine, this) {}

classroom_session::~classroom_session() { link_.disconnect(); }

// The link can drop between the two checks, so a frame may pass the first and still fail the
// second. failure_line may be null only when quiet is true, because it is streamed to the log
// otherwise. The type must name the same message that was filled in the envelope, since it is
// passed separately.
bool classroom_session::send(const MSGProtocol& envelope, unsigned type, bool quiet,
                             const char* failure_line) {
  if (!link_.connected()) {
    if (!quiet) LOG(ERROR) << "Error: Connect Failed!\n";
    return false;
  }
  if (!link_.send_envelope(envelope, type)) {
    if (!quiet) LOG(ERROR) << failure_line;
    return false;
  }
  return true;
}

bool classroom_session::send_login(const std::string& phone, const std::string& password_digest,
                                   std::int32_t uid, std::int32_t class_id, std::int32_t room_id) {
  MSGProtocol envelope;
  MSGLOGIN* m = envelope.mutable_login();
  m->set_msgtype(LOGIN);
  m->set_usertype(k_user_type);
  fill_ids(*m, uid, class_id, room_id);
  m->set_username(phone);
  m->set_password(password_digest);
  return send(envelope, LOGIN, false, "Send Login Failed!\n");
}

bool classroom_session::send_bye(std::int32_t uid, std::int32_t class_id, std::int32_t room_id) {
  MSGProtocol envelope;
  MSGBye* m = envelope.mutable_bye();
  m->set_msgtype(BYE);
  m->set_usertype(k_user_type);
  fill_ids(*m, uid, class_id, room_id);
  return send(envelope, BYE, false, "Send Bye Failed!\n");
}

// A true result says nothing about the server being alive; that shows only when ping_answers()
// rises after handle_frame sees the response.
bool classroom_session::send_ping(std::int32_t uid, std::int32_t class_id, std::int32_t room_id) {
  MSGProtocol envelope;
  MSGPing* m = envelope.mutable_ping();
  m->set_msgtype(PING);
  m->set_usertype(k_user_type);
  fill_ids(*m, uid, class_id, room_id);
  return send(envelope, PING, false, "Send Ping Failed!\n");
}

bool classroom_session::send_pen(std::int32_t uid, std::int32_t class_id, std::int32_t room_id,
                                 std::int32_t line, std::uint32_t x, std::uint32_t y,
                                 const std::string& page) {
  MSGProtocol envelope;
  MSGPen* m = envelope.mutable_pen();
  m->set_msgtype(PEN);
  m->set_usertype(k_user_type);
  // The pupil's id goes into sid in this message, so fill_ids, which calls set_uid, is not used.
  m->set_sid(uid);
  m->set_clsid(class_id);
  m->set_roomid(room_id);
  MSGPenInfo* p = m->mutable_pen();
  p->set_x(x);
  p->set_y(y);
  p->set_page(page);
  p->set_line(line);
  return send(envelope, PEN, true, nullptr);
}

bool classroom_session::send_question_end(std::int32_t uid, std::int32_t class_id,
                                          std::int32_t room_id) {
  MSGProtocol envelope;
  MSGQuestionEnd* m = envelope.mutable_questionend();
  m->set_msgtype(QUESTIONEND);
  m->set_usertype(k_user_type);
  fill_ids(*m, uid, class_id, room_id);
  return send(envelope, QUESTIONEND, false, "Send QUESTIONEND Failed!\n");
}

bool classroom_session::send_clear_pen_path(std::int32_t uid, std::int32_t class_id,
                                            std::int32_t room_id) {
  MSGProtocol envelope;
  MSGClearPenPath* m = envelope.mutable_clearpath();
  m->set_msgtype(CLEAR_PEN_PATH);
  fill_ids(*m, uid, class_id, room_id);
  return send(envelope, CLEAR_PEN_PATH, false, "Send ClearPenPath Failed!\n");
}

// The three ids change under one lock so that handle_question cannot compare a mix of an old and a
// new submission.
void classroom_session::set_last_submitted(std::int32_t class_id, std::int32_t room_id,
                                           std::int32_t question_id) {
  std::lock_guard<std::mutex> lock(question_lock_);
  submitted_class_id_ = class_id;
  submitted_room_id_ = room_id;
  submitted_question_id_ = question_id;
}

// The last pushed id is left alone, so the same question pushed again still takes the repeat
// branch, but no longer matches as submitted and is posted as WM_QUESTION_REPUSHED.
void classroom_session::reset_last_submitted() { set_last_submitted(-1, -1, -1); }

std::int32_t classroom_session::last_pushed_question_id() const {
  std::lock_guard<std::mutex> lock(question_lock_);
  return last_pushed_question_id_;
}

unsigned classroom_session::JsonRecvRoutine(if_socket_json_packet* link, void* self) {
  auto* session = static_cast<classroom_session*>(self);
  frame_header header;
  std::string body;
  for (;;) {
    const auto read = link->read_frame(header, body);
    if (read == if_socket_json_packet::frame_read::header_failed) break;
    if (read == if_socket_json_packet::frame_read::body_failed) {
      // The next header read fails at once on a broken link and reports it again.
      LOG(INFO) << " Recv body error";
      post(WM_CLASSROOM_LINK, 1);
      continue;
    }
    MSGProtocol envelope;
    // A body that does not parse is skipped without a log line, and reading goes on with the next
    // frame.
    if (!envelope.ParseFromString(body)) continue;
    // One bad frame or a faulty handler must not end the link.
    try {
      session->handle_frame(header.type, envelope);
    } catch (const std::exception& e) {
      LOG(ERROR) << "Dropped a frame of type " << header.type << ": " << e.what();
    } catch (...) {
      LOG(ERROR) << "Dropped a frame of type " << header.type;
    }
  }
  LOG(INFO) << "Time out " << -1 << "  " << link->last_error();
  post(WM_CLASSROOM_LINK, 1);
  return 0;
}

void classroom_session::handle_frame(unsigned type, const MSGProtocol& envelope) {
  switch (type) {
    case RESPONSE: {
      // An absent member reads as its defaults: code 0 to the login.
      const MSGResponse& r = envelope.response();
      if (r.msgtype() == LOGIN) {
        LOG(INFO) << "JsonRecvRoutine   " << r.code();
        // Any other code is only logged, so the window gets no message from here about a refused
        // login.
        if (r.code() == 0) post(WM_CLASSROOM_LOGGED_IN);
      } else if (r.msgtype() == PING) {
        // Counted, not posted: the class session looks at it on its ping beat.
        ++ping_answers_;
      }
      break;
    }
    case QUESTION:
      handle_question(envelope.question());
      break;
    case GATHER_ANSWER:
      post(WM_GATHER_ANSWER);
      break;
    case END_CLASS:
      post(WM_CLASS_ENDED);
      break;
    default:
      break;
  }
}

void classroom_session::handle_question(const MSGQuestion& q) {
  try {
    // Runs before any message is posted, so the question is already stored when the window reacts.
    // It also runs before question_lock_ is taken: the mutex is not recursive, and a handler
    // calling last_pushed_question_id() under it would deadlock.
    link_.call_question_handler(utf8_to_ansi(q.question()), q.currenttime());
  } catch (...) {
    // The classification below still runs: the window learns of the push.
    LOG(ERROR) << "The question handler failed on question " << q.qid();
  }
  // Ids are compared by their low 32 bits, as the window holds them.
  const auto class_id = static_cast<std::int32_t>(static_cast<std::uint64_t>(q.clsid()));
  const auto room_id = static_cast<std::int32_t>(static_cast<std::uint64_t>(q.roomid()));

  // Held to the end, so take_question_message() cannot empty the waiting slot between the test of
  // window_told and the update that relies on it.
  std::lock_guard<std::mutex> lock(question_lock_);
  // In a burst the window is told once and loads only the newest question.
  const bool window_told = coalesced_ && waiting_question_message_ != 0;
  if (!window_told) PostMessage(startup_values::notification_window(), WM_SYSCOMMAND, SC_RESTORE, 0);
  UINT message = 0;
  // Suppose 7 was the last id. Another push of 7 gives no message if class, room and question all
  // match the submission, and WM_QUESTION_REPUSHED otherwise; a push of 8 becomes the new last id
  // and gives WM_QUESTION_PUSHED.
  if (q.qid() == last_pushed_question_id_) {
    LOG(INFO) << "重复推题";
    if (submitted_class_id_ == class_id && submitted_room_id_ == room_id &&
        submitted_question_id_ == q.qid()) {
      LOG(INFO) << "提交过";
    } else {
      LOG(INFO) << "未提交过";
      message = WM_QUESTION_REPUSHED;
    }
  } else {
    LOG(INFO) << "正常推题";
    last_pushed_question_id_ = q.qid();
    message = WM_QUESTION_PUSHED;
  }
  // Reached with 0 only for a repeat already submitted. The waiting slot stays as it was, so an
  // earlier message is not lost.
  if (message == 0) return;
  if (!coalesced_) {
    post(message);
    return;
  }
  if (!window_told) {
    waiting_question_message_ = message;
    post(message);
  } else if (message == WM_QUESTION_PUSHED) {
    // Only the slot is raised, nothing is posted. If a re-push of 7 is waiting and 8 arrives, the
    // queued window message is still WM_QUESTION_REPUSHED but the slot says WM_QUESTION_PUSHED, so
    // the window must act on the slot's value. A later re-push does not lower it again.
    waiting_question_message_ = WM_QUESTION_PUSHED;
  }
}

void classroom_session::set_question_messages_coalesced(bool on) {
  std::lock_guard<std::mutex> lock(question_lock_);
  coalesced_ = on;
  waiting_question_message_ = 0;
}

// Emptying the slot is what lets the next push post again while coalescing is on; a window that
// stopped calling this would get no further question messages. With coalescing off the slot is
// never filled and the result is 0.
UINT classroom_session::take_question_message() {
  std::lock_guard<std::mutex> lock(question_lock_);
  UINT message = waiting_question_message_;
  waiting_question_message_ = 0;
  return message;
}
