// A plain TCP client socket and the 4-byte frame header of the classroom link.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

// Frame header: body length, then message type, each unsigned 16-bit big-endian.
constexpr std::size_t k_frame_header_size = 4;
// The header cannot describe a longer body.
constexpr std::size_t k_max_frame_body = 0xFFFF;

struct frame_header {
  std::uint16_t body_length = 0;
  std::uint16_t type = 0;
};

// Writes the header bytes to `out`. Values are truncated to 16 bits.
void encode_frame_header(std::size_t body_length, unsigned type,
                         unsigned char out[k_frame_header_size]);
frame_header decode_frame_header(const unsigned char in[k_frame_header_size]);

// Ends a connect under way on another thread: set once, never cleared. A
// connect given it refuses to start once it is set, wakes from its wait when
// it is set, and closes a connection that it made meanwhile. Any thread.
class connect_abort {
 public:
  connect_abort();
  ~connect_abort();
  connect_abort(const connect_abort&) = delete;
  connect_abort& operator=(const connect_abort&) = delete;

  void abort();
  bool aborted() const { return aborted_.load(); }
  // The flag itself, for waits that look at a flag (an address request).
  const std::atomic<bool>& flag() const { return aborted_; }
  // Readable once aborted; -1 when no descriptor could be had (the flag still works).
  int wake_fd() const { return wake_fd_; }

 private:
  std::atomic<bool> aborted_{false};
  int wake_fd_;
};

class if_socket_base {
 public:
  if_socket_base();
  virtual ~if_socket_base();
  if_socket_base(const if_socket_base&) = delete;
  if_socket_base& operator=(const if_socket_base&) = delete;

  // Opens a connection to a dotted IPv4 address (no name is resolved) and the
  // low 16 bits of `port`, closing any socket still open first. Sets
  // TCP_NODELAY. False when the address is not dotted IPv4 or the socket
  // cannot be made or connected; a socket that failed to connect stays open
  // (connected() false) until the next connect, close or failed send.
  // Waits at most k_connect_limit, or until a close on another thread or
  // `abort` is set; with `abort` already set it changes nothing and fails.
  // The connect thread calls it.
  virtual bool connect(const std::string& address, int port, const connect_abort* abort = nullptr);
  static constexpr std::chrono::seconds k_connect_limit{5};

  // Reads exactly `length` bytes. Returns `length`, 0 when `length` <= 0, or
  // -1 after logging "Recv Error: " with the failing call's result (0 for a
  // close by the peer); connected() is then false. Only one thread (the
  // receive thread) may read; no lock is taken.
  int recv_all(char* buffer, int length);

  // Closes the socket if one is open and wakes a connect, receive or send
  // blocked on it on another thread (that connect then fails). Any thread;
  // does not take the send lock.
  void close();

  // Sends one frame: header, then body, under two holds of the send lock.
  // True exactly when the whole body went out. A body over k_max_frame_body
  // bytes is refused with an error line before anything is sent. A failed
  // send call closes the socket. Frames of different threads may interleave:
  // one thread (the user-interface thread) sends.
  bool send_frame(const std::string& body, unsigned type);

  // Sends what the system takes of `data` without blocking; when it takes
  // nothing, waits until it has room, `wake_fd` (if not -1) becomes readable
  // or `until` passes, and tries once more. Returns the bytes sent (0 when the
  // wait ended without room), or -1 when a call failed, which closes the
  // socket. For the one sending thread of a link.
  long send_some(const char* data, std::size_t size, int wake_fd,
                 std::chrono::steady_clock::time_point until);

  // Sends what the system takes of `data` at once, never waiting. Returns the
  // bytes sent, 0 when it has no room now, or -1 when the call failed; the
  // socket stays open then (the link's sending thread, sending next, finds
  // the fault and closes it). Any thread.
  long try_send(const char* data, std::size_t size);

  // Read without a lock by senders deciding whether to send. Any thread.
  bool connected() const { return connected_.load(); }

  // True when no socket is open, or the peer has closed or reset it: what is
  // sent now would be lost even if the send succeeds. Never waits. Any thread.
  bool peer_closed();

  // The system error of the last failed receive (0 after a close by the peer).
  int last_error() const { return last_error_.load(); }

  // The open socket's descriptor, or -1. For tests and benchmarks only.
  int native_handle() const { return socket_.load(); }

 private:
  // Sends the whole buffer, looping only over interrupted partial sends; the
  // send lock is held. A failed call closes the socket.
  bool send_locked(const void* data, std::size_t size);
  // Takes the socket out of socket_ and closes it; -1 there means nothing to do.
  void close_socket();

  // -1 when there is none. Swapped out before closing so that no thread
  // starts a new call on a descriptor that is being closed.
  std::atomic<int> socket_{-1};
  std::atomic<bool> connected_{false};
  std::atomic<int> last_error_{0};
  // Guards opening the socket and each send call.
  std::mutex lock_;
  // Held shared around each receive and send call and exclusively around
  // the final close, so a descriptor number is never reused by the system
  // while a call on it is still running.
  std::shared_mutex in_use_;
};
