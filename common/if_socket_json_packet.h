// The classroom connection: protocol envelopes framed over if_socket_base, the
// receive and sending threads each connection starts, and the question
// handler slot.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "common/if_socket_base.h"

class MSGProtocol;

class if_socket_json_packet : public if_socket_base {
 public:
  // The receive routine: runs on the receive thread that each successful
  // connect starts, with this object and the context given at construction;
  // its result is the thread's exit code. It ends when a read fails, which
  // closing the socket (close, disconnect, a failed send, a new connect)
  // brings about promptly.
  using receive_routine = unsigned (*)(if_socket_json_packet* self, void* context);

  // The question handler: called on the receive thread with the question
  // text (ANSI code page), the server's time of the question and the
  // context it was set with. It must not touch any window, must store what
  // it needs before returning (the window message that shows the question is
  // posted right after), must not block on the user-interface thread and
  // must not call set_question_handler.
  using question_handler = void (*)(const std::string& text, std::int64_t current_time,
                                    void* context);

  // `routine` may be null (the connection then starts no receive thread).
  explicit if_socket_json_packet(receive_routine routine = nullptr,
                                 void* routine_context = nullptr);
  // Disconnects.
  ~if_socket_json_packet() override;

  // Logs "Connect " and the address, ends the threads of an earlier
  // connection (what it had queued gets up to k_goodbye_wait to go out, then
  // its socket is closed), opens the connection and on success logs
  // " Connect success" and starts a new receive thread and sending thread.
  // Connect thread; never the receive thread itself.
  // With `abort` set before it begins, the current link is left as it is.
  bool connect(const std::string& address, int port, const connect_abort* abort = nullptr) override;

  // Closes the socket at once, dropping what is still queued; the threads
  // end by themselves (they are joined by the next connect or disconnect).
  // Any thread.
  void close();

  // Lets what is queued go out for at most `limit`, then closes the socket;
  // returns at once. Later envelopes are refused. Any thread.
  void close_after_sending(std::chrono::milliseconds limit);

  // Lets what is queued go out for at most `grace`, closes the socket and
  // waits for both threads to end: at most `grace` and a moment. Never the
  // receive or sending thread itself.
  void disconnect(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

  // Serialises the envelope and queues it as one frame of `type` for the
  // sending thread; never waits for the socket. False (with an error line)
  // when it does not serialise or is too long for a frame; false when no
  // connection is open or closing, or the queue is full.
  bool send_envelope(const MSGProtocol& envelope, unsigned type);

  // A peer that takes no byte of what is queued for this long loses the link
  // (the socket is closed, so the receive routine reports it). Later
  // connections; 10 s unless changed.
  void set_stall_limit(std::chrono::milliseconds limit) { stall_limit_ = limit; }

  // What the queue holds at most: two hours of pen points at 200 a second,
  // at up to 100 bytes each (a pen frame is about 50).
  static constexpr std::size_t k_queue_bytes = std::size_t{2} * 3600 * 200 * 100;
  // How long a new connect lets the previous link's queue drain.
  static constexpr std::chrono::milliseconds k_goodbye_wait{1000};

  // Bytes queued and not yet handed to the system. Any thread.
  std::size_t queued_bytes() const;

  enum class frame_read { ok, header_failed, body_failed };
  // Reads one frame: the header, then exactly its body length. Receive thread.
  frame_read read_frame(frame_header& header, std::string& body);

  // Sets or (with null) clears the handler and its context. When it returns,
  // a call of the previous handler is no longer running. Any thread but the
  // receive thread.
  void set_question_handler(question_handler handler, void* context);

  // Calls the handler, if one is set; false when none is. Receive thread.
  bool call_question_handler(const std::string& text, std::int64_t current_time);

 private:
  struct outgoing;
  // The sending thread of one connection: writes what is queued, in order.
  void send_routine(std::shared_ptr<outgoing> out);
  // Ends the current connection's threads (see disconnect).
  void end_link(std::chrono::milliseconds grace);

  receive_routine routine_;
  void* routine_context_;
  std::chrono::milliseconds stall_limit_{10000};

  // Guards the threads and out_ between the connect thread and the
  // user-interface thread.
  mutable std::mutex thread_lock_;
  std::thread receive_thread_;
  std::thread send_thread_;
  // The current connection's queue; null when none is open.
  std::shared_ptr<outgoing> out_;

  std::mutex handler_lock_;
  question_handler handler_ = nullptr;
  void* handler_context_ = nullptr;
};
