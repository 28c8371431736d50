// Framing of protocol envelopes and the receive thread's lifetime.
#include "common/if_socket_json_packet.h"

#include <glog/logging.h>

#include "proto/mediaprotocol.pb.h"

if_socket_json_packet::if_socket_json_packet(receive_routine routine, void* routine_context)
    : routine_(routine), routine_context_(routine_context) {}

if_socket_json_packet::~if_socket_json_packet() { disconnect(); }

bool if_socket_json_packet::connect(const std::string& address, int port) {
  LOG(INFO) << "Connect " << address;
  {
    // The previous receive thread would otherwise read the new socket and
    // steal its frames.
    std::lock_guard<std::mutex> lock(thread_lock_);
    if (receive_thread_.joinable()) {
      close();
      receive_thread_.join();
    }
  }
  const bool ok = if_socket_base::connect(address, port);
  if (ok) {
    LOG(INFO) << " Connect success";
    if (routine_ != nullptr) {
      std::lock_guard<std::mutex> lock(thread_lock_);
      // A disconnect may have run meanwhile; its thread is already joined.
      if (receive_thread_.joinable()) receive_thread_.join();
      try {
        receive_thread_ = std::thread(routine_, this, routine_context_);
      } catch (const std::system_error& e) {
        LOG(ERROR) << "Cannot start the receive thread: " << e.what();
        close();
        return false;
      }
    }
  }
  return ok;
}

void if_socket_json_packet::disconnect() {
  close();
  std::lock_guard<std::mutex> lock(thread_lock_);
  if (receive_thread_.joinable()) receive_thread_.join();
}

bool if_socket_json_packet::send_envelope(const MSGProtocol& envelope, unsigned type) {
  std::string body;
  if (!envelope.SerializeToString(&body)) {
    LOG(ERROR) << "Cannot serialise a message of type " << type;
    return false;
  }
  return send_frame(body, type);
}

if_socket_json_packet::frame_read if_socket_json_packet::read_frame(frame_header& header,
                                                                    std::string& body) {
  unsigned char bytes[k_frame_header_size];
  if (recv_all(reinterpret_cast<char*>(bytes), sizeof(bytes)) != static_cast<int>(sizeof(bytes))) {
    return frame_read::header_failed;
  }
  header = decode_frame_header(bytes);
  body.assign(header.body_length, '\0');
  if (recv_all(body.data(), header.body_length) != header.body_length) {
    return frame_read::body_failed;
  }
  return frame_read::ok;
}

void if_socket_json_packet::set_question_handler(question_handler handler, void* context) {
  std::lock_guard<std::mutex> lock(handler_lock_);
  handler_ = handler;
  handler_context_ = context;
}

bool if_socket_json_packet::call_question_handler(const std::string& text,
                                                  std::int64_t current_time) {
  std::lock_guard<std::mutex> lock(handler_lock_);
  if (handler_ == nullptr) return false;
  handler_(text, current_time, handler_context_);
  return true;
}
