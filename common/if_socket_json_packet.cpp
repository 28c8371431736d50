// Framing of protocol envelopes and the receive thread's lifetime.
#include "common/if_socket_json_packet.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <deque>

#include <glog/logging.h>

#include "proto/mediaprotocol.pb.h"

// What one connection has queued for its sending thread.
struct if_socket_json_packet::outgoing {
  outgoing() : wake_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~outgoing() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  outgoing(const outgoing&) = delete;
  outgoing& operator=(const outgoing&) = delete;

  void wake() const {
    const std::uint64_t one = 1;
    if (wake_fd >= 0 && ::write(wake_fd, &one, sizeof one) < 0) {
      // Already woken: the counter is full, which wakes the thread as well.
    }
  }
  void clear_wake() const {
    std::uint64_t count;
    if (wake_fd >= 0 && ::read(wake_fd, &count, sizeof count) < 0) {
      // Nothing was pending.
    }
  }

  const int wake_fd;
  std::mutex mutex;  // guards what follows
  // Frames back to back, in chunks of up to k_chunk bytes, so that a burst
  // goes out in few calls and a pen point costs no allocation of its own.
  std::deque<std::string> chunks;
  std::size_t bytes = 0;
  bool idle = false;       // the thread waits for frames and needs a wake-up
  bool stop = false;       // drop what is queued and end
  bool finishing = false;  // send what is queued until finish_by, then close
  std::chrono::steady_clock::time_point finish_by;

  static constexpr std::size_t k_chunk = 64 * 1024;
};

if_socket_json_packet::if_socket_json_packet(receive_routine routine, void* routine_context)
    : routine_(routine), routine_context_(routine_context) {}

if_socket_json_packet::~if_socket_json_packet() { disconnect(); }

void if_socket_json_packet::end_link(std::chrono::milliseconds grace) {
  std::shared_ptr<outgoing> out;
  std::thread sender;
  std::thread receiver;
  {
    std::lock_guard<std::mutex> lock(thread_lock_);
    out = std::move(out_);
    out_.reset();
    sender = std::move(send_thread_);
    receiver = std::move(receive_thread_);
  }
  if (out) {
    {
      std::lock_guard<std::mutex> lock(out->mutex);
      const auto by = std::chrono::steady_clock::now() + grace;
      if (grace.count() <= 0) {
        out->stop = true;
      } else if (!out->finishing || by < out->finish_by) {
        out->finishing = true;
        out->finish_by = by;
      }
    }
    out->wake();
  }
  // The sending thread keeps to its time limit; only then is the socket closed.
  if (sender.joinable()) sender.join();
  if_socket_base::close();
  if (receiver.joinable()) receiver.join();
}

bool if_socket_json_packet::connect(const std::string& address, int port, const connect_abort* abort) {
  if (abort && abort->aborted()) return false;
  LOG(INFO) << "Connect " << address;
  // The previous receive thread would otherwise read the new socket and
  // steal its frames; its goodbye still gets its moment to go out.
  end_link(k_goodbye_wait);
  const bool ok = if_socket_base::connect(address, port, abort);
  if (ok) {
    LOG(INFO) << " Connect success";
    std::lock_guard<std::mutex> lock(thread_lock_);
    // A disconnect may have run meanwhile; its threads are already joined.
    if (receive_thread_.joinable()) receive_thread_.join();
    if (send_thread_.joinable()) send_thread_.join();
    try {
      auto out = std::make_shared<outgoing>();
      send_thread_ = std::thread(&if_socket_json_packet::send_routine, this, out);
      out_ = std::move(out);
      if (routine_ != nullptr) receive_thread_ = std::thread(routine_, this, routine_context_);
    } catch (const std::system_error& e) {
      LOG(ERROR) << "Cannot start the link's threads: " << e.what();
      if (out_) {
        {
          std::lock_guard<std::mutex> out_lock(out_->mutex);
          out_->stop = true;
        }
        out_->wake();
      }
      if_socket_base::close();
      return false;
    }
  }
  return ok;
}

void if_socket_json_packet::close() {
  std::shared_ptr<outgoing> out;
  {
    std::lock_guard<std::mutex> lock(thread_lock_);
    out = out_;
  }
  if (out) {
    {
      std::lock_guard<std::mutex> lock(out->mutex);
      out->stop = true;
    }
    out->wake();
  }
  if_socket_base::close();
}

void if_socket_json_packet::close_after_sending(std::chrono::milliseconds limit) {
  std::shared_ptr<outgoing> out;
  {
    std::lock_guard<std::mutex> lock(thread_lock_);
    out = out_;
  }
  if (!out) {
    if_socket_base::close();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(out->mutex);
    const auto by = std::chrono::steady_clock::now() + limit;
    if (!out->finishing || by < out->finish_by) {
      out->finishing = true;
      out->finish_by = by;
    }
  }
  out->wake();
}

void if_socket_json_packet::disconnect(std::chrono::milliseconds grace) { end_link(grace); }

std::size_t if_socket_json_packet::queued_bytes() const {
  std::shared_ptr<outgoing> out;
  {
    std::lock_guard<std::mutex> lock(thread_lock_);
    out = out_;
  }
  if (!out) return 0;
  std::lock_guard<std::mutex> lock(out->mutex);
  return out->bytes;
}

bool if_socket_json_packet::send_envelope(const MSGProtocol& envelope, unsigned type) {
  std::string body;
  if (!envelope.SerializeToString(&body)) {
    LOG(ERROR) << "Cannot serialise a message of type " << type;
    return false;
  }
  if (body.size() > k_max_frame_body) {
    LOG(ERROR) << "Frame body too long: " << body.size() << " bytes, type " << type;
    return false;
  }
  unsigned char header[k_frame_header_size];
  encode_frame_header(body.size(), type, header);
  const std::size_t size = sizeof(header) + body.size();

  std::shared_ptr<outgoing> out;
  {
    std::lock_guard<std::mutex> lock(thread_lock_);
    out = out_;
  }
  if (!out) return false;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(out->mutex);
    if (out->stop || out->finishing || out->bytes + size > k_queue_bytes) return false;
    // The sending thread has nothing in hand: order is kept if this frame goes
    // out here, and a frame the system takes whole spares the thread's
    // wake-up (a pen point each 5 ms). What it does not take, or a failed
    // call, is left to the thread.
    const bool direct = out->idle && out->bytes == 0;
    if (out->chunks.empty() || out->chunks.back().size() + size > outgoing::k_chunk) {
      out->chunks.emplace_back();
      out->chunks.back().reserve(std::max(outgoing::k_chunk, size));
    }
    std::string& chunk = out->chunks.back();
    const std::size_t start = chunk.size();
    chunk.append(reinterpret_cast<const char*>(header), sizeof(header));
    chunk.append(body);
    std::size_t queued = size;
    if (direct) {
      const long sent = try_send(chunk.data() + start, size);
      if (sent == static_cast<long>(size)) {
        chunk.resize(start);
        return true;
      }
      if (sent > 0) {
        chunk.erase(start, static_cast<std::size_t>(sent));
        queued -= static_cast<std::size_t>(sent);
      }
    }
    out->bytes += queued;
    wake = out->idle;
    out->idle = false;
  }
  if (wake) out->wake();
  return true;
}

void if_socket_json_packet::send_routine(std::shared_ptr<outgoing> out) {
  ::pthread_setname_np(::pthread_self(), "link-send");
  using clock = std::chrono::steady_clock;
  std::string batch;
  std::size_t offset = 0;
  clock::time_point last_progress = clock::now();
  bool close_link = true;
  for (;;) {
    bool finishing;
    clock::time_point finish_by;
    bool have_data;
    {
      std::lock_guard<std::mutex> lock(out->mutex);
      if (out->stop) {
        close_link = false;  // whoever stopped it closes the socket
        break;
      }
      if (offset == batch.size() && !out->chunks.empty()) {
        batch = std::move(out->chunks.front());
        out->chunks.pop_front();
        out->bytes -= batch.size();
        offset = 0;
      }
      have_data = offset < batch.size();
      finishing = out->finishing;
      finish_by = out->finish_by;
      out->idle = !have_data;
    }
    if (!have_data) {
      if (finishing) break;  // all went out
      pollfd p{out->wake_fd, POLLIN, 0};
      ::poll(&p, 1, -1);
      out->clear_wake();
      // The stall clock runs only while something waits to go out.
      last_progress = clock::now();
      continue;
    }
    clock::time_point until = last_progress + stall_limit_;
    if (finishing && finish_by < until) until = finish_by;
    const long n = send_some(batch.data() + offset, batch.size() - offset, out->wake_fd, until);
    if (n < 0) {
      LOG(ERROR) << "Send Failed!";
      break;
    }
    if (n > 0) {
      offset += static_cast<std::size_t>(n);
      last_progress = clock::now();
      continue;
    }
    out->clear_wake();
    const auto now = clock::now();
    if (finishing && now >= finish_by) {
      std::size_t unsent = batch.size() - offset;
      {
        std::lock_guard<std::mutex> lock(out->mutex);
        unsent += out->bytes;
      }
      LOG(WARNING) << "Closing with " << unsent << " bytes unsent";
      break;
    }
    if (now >= last_progress + stall_limit_) {
      LOG(ERROR) << "Send Stalled! The server took nothing for " << stall_limit_.count() / 1000.0 << " s";
      break;
    }
  }
  // The receive routine sees the closed socket and reports the link lost.
  // Both under the queue's lock: whoever finds the queue shut also finds the
  // link down, and the other way round.
  std::lock_guard<std::mutex> lock(out->mutex);
  out->stop = true;
  out->chunks.clear();
  out->bytes = 0;
  if (close_link) if_socket_base::close();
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
