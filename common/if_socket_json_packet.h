// The classroom connection: protocol envelopes framed over if_socket_base, the
// receive thread each connection starts, and the question handler slot.
#pragma once

#include <cstdint>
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

  // Logs "Connect " and the address, ends the receive thread of an earlier
  // connection (closing its socket), opens the connection and on success logs
  // " Connect success" and starts a new receive thread. Connect thread; never
  // the receive thread itself.
  bool connect(const std::string& address, int port) override;

  // Closes the socket and waits without a time limit for the receive thread
  // to end. User-interface thread; never the receive thread itself.
  void disconnect();

  // Serialises the envelope and sends it as one frame of `type`. False (with
  // an error line) when it does not serialise or is too long for a frame, or
  // when the send fails. Does not look at connected().
  bool send_envelope(const MSGProtocol& envelope, unsigned type);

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
  receive_routine routine_;
  void* routine_context_;

  // Guards receive_thread_ between the connect thread and the user-interface thread.
  std::mutex thread_lock_;
  std::thread receive_thread_;

  std::mutex handler_lock_;
  question_handler handler_ = nullptr;
  void* handler_context_ = nullptr;
};
