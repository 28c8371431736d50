// The pen streamer component: socket reader thread, event queue and connection point.
#include "student/pen/pen_streamer.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "platform/code_page.h"
#include "platform/message_queue.h"
#include "platform/settings.h"
#include "student/pen/pen_identities.h"
#include "student/pen/pen_protocol.h"

namespace {

// Private message of the streamer's own handle: "events are queued".
constexpr UINT k_events_queued = WM_USER + 0x3E0;
// How often to look for a pen service that is not there (yet).
constexpr int k_retry_ms = 200;

using event_arg = std::variant<std::int32_t, bool, std::u16string>;

struct pen_event {
  DISPID id;
  std::vector<event_arg> args;
};

std::u16string utf16(const std::string& utf8) { return code_page::to_utf16(utf8, code_page::k_utf8); }

class pen_streamer final : public IPenGenericStreamer,
                           public IConnectionPointContainer,
                           public IRunnableObject,
                           private message_handler {
 public:
  pen_streamer() : point_(static_cast<IPenGenericStreamer*>(this), pen_ids::DIID_IPenGenericStreamerEvents) {
    path_ = settings::pen_socket_path();
    hwnd_ = register_window_handle(this);
    if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe_[0] = wake_pipe_[1] = -1;
  }

  ~pen_streamer() {
    StopStream();
    unregister_window_handle(hwnd_);
    point_.clear();
    for (int fd : wake_pipe_) {
      if (fd >= 0) ::close(fd);
    }
  }

  // IUnknown
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == pen_ids::IID_IPenGenericStreamer) {
      *out = static_cast<IPenGenericStreamer*>(this);
    } else if (iid == IID_IConnectionPointContainer) {
      *out = static_cast<IConnectionPointContainer*>(this);
    } else if (iid == IID_IRunnableObject) {
      *out = static_cast<IRunnableObject*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  // IDispatch: the component's own interface is called through its table only.
  HRESULT GetTypeInfoCount(unsigned* count) override {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(unsigned, LCID, ITypeInfo** out) override {
    if (out != nullptr) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetIDsOfNames(REFIID, const char16_t**, unsigned, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, unsigned*) override {
    return DISP_E_MEMBERNOTFOUND;
  }

  // IPenGenericStreamer
  HRESULT GetVersion(BSTR* version) override {
    if (version == nullptr) return E_POINTER;
    *version = SysAllocString(u"1.3");
    return S_OK;
  }
  HRESULT IsPenConnected(VARIANT_BOOL* connected) override {
    if (connected == nullptr) return E_POINTER;
    *connected = pen_connected_.load() ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT GetServicePath(BSTR* path) override {
    if (path == nullptr) return E_POINTER;
    std::u16string p = utf16(path_);
    *path = SysAllocStringLen(p.data(), static_cast<std::uint32_t>(p.size()));
    return S_OK;
  }
  HRESULT SetServicePath(BSTR path) override {
    if (reader_.joinable()) return E_FAIL;
    path_ = code_page::from_utf16(bstr_text(path), code_page::k_utf8);
    return S_OK;
  }
  HRESULT StopStream() override {
    if (!reader_.joinable()) return S_FALSE;
    stop_.store(true);
    wake_reader();
    {
      // Ends a read that waits on the service.
      std::lock_guard<std::mutex> lock(connection_mutex_);
      if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
    }
    reader_.join();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.clear();
    }
    return S_OK;
  }
  HRESULT StartStream() override {
    if (reader_.joinable()) return S_FALSE;
    if (wake_pipe_[0] < 0) return E_FAIL;
    stop_.store(false);
    reader_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "pen-reader");
      read_loop();
    });
    return S_OK;
  }

  // IConnectionPointContainer
  HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!(iid == point_.iid())) return CONNECT_E_NOCONNECTION;
    *out = &point_;
    point_.AddRef();
    return S_OK;
  }

  // IRunnableObject
  HRESULT Run() override {
    running_ = true;
    return S_OK;
  }
  bool IsRunning() override { return running_; }

 private:
  // UI thread: raise everything queued so far, in order.
  void handle_message(UINT msg, WPARAM, LPARAM) override {
    if (msg != k_events_queued) return;
    // Keeps the object alive should a handler release the last reference.
    AddRef();
    for (;;) {
      pen_event e;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.empty()) break;
        e = std::move(queue_.front());
        queue_.pop_front();
      }
      fire(e);
    }
    Release();
  }

  void fire(const pen_event& e) {
    std::vector<VARIANT> args;
    args.reserve(e.args.size());
    for (const auto& a : e.args) {
      if (auto* i = std::get_if<std::int32_t>(&a)) {
        args.push_back(variant_i4(*i));
      } else if (auto* b = std::get_if<bool>(&a)) {
        args.push_back(variant_bool(*b));
      } else {
        args.push_back(variant_bstr(std::get<std::u16string>(a)));
      }
    }
    point_.fire(e.id, args);
    for (auto& v : args) VariantClear(&v);
  }

  // Reader thread from here on.

  void post(pen_event e) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(e));
    }
    PostMessage(hwnd_, k_events_queued, 0, 0);
  }

  void wake_reader() {
    char b = 1;
    [[maybe_unused]] auto n = ::write(wake_pipe_[1], &b, 1);
  }

  // Waits for the stop signal up to `ms`; true when the stop was asked for.
  bool wait(int ms) {
    pollfd p{wake_pipe_[0], POLLIN, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno != EINTR) return stop_.load();
    if (p.revents != 0) {
      char buf[64];
      while (::read(wake_pipe_[0], buf, sizeof buf) > 0) {
      }
    }
    return stop_.load();
  }

  int connect_service() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.empty() || path_.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    // Pen strokes go to the classroom: only a service of this user (or the system) may speak for the pen.
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || (peer.uid != ::getuid() && peer.uid != 0)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void read_loop() {
    while (!stop_.load()) {
      int fd = connect_service();
      if (fd < 0) {
        if (wait(k_retry_ms)) return;
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(connection_mutex_);
        connection_ = fd;
      }
      // After publishing it: a stop asked before that did not see the socket.
      if (!stop_.load()) read_connection(fd);
      {
        std::lock_guard<std::mutex> lock(connection_mutex_);
        connection_ = -1;
      }
      ::close(fd);
      // A service that goes away takes the pen with it.
      if (pen_connected_.exchange(false)) {
        post({pen_ids::k_event_disconnected, {utf16(last_pen_), 0, 0, 0}});
      }
      if (stop_.load()) return;
      if (wait(k_retry_ms)) return;
    }
  }

  void read_connection(int fd) {
    pen_protocol::line_reader lines;
    char chunk[4096];
    for (;;) {
      // A blocking read, one call per point: a stop shuts the socket down.
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (stop_.load()) return;
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;
      if (!lines.add(std::string_view(chunk, static_cast<size_t>(n)), [this](std::string_view line) { handle_line(line); })) {
        return;  // no line end in sight: a broken peer
      }
    }
  }

  void handle_line(std::string_view line) {
    auto m = pen_protocol::parse_line(line);
    if (!m) return;
    using pen_protocol::kind;
    std::u16string pen = utf16(m->pen);
    switch (m->what) {
      case kind::connect:
        pen_connected_.store(true);
        last_pen_ = m->pen;
        post({pen_ids::k_event_connected, {pen, 0, 0, 0, 0, 0}});
        break;
      case kind::disconnect:
        pen_connected_.store(false);
        post({pen_ids::k_event_disconnected, {pen, 0, 0, 0}});
        break;
      case kind::down:
        sequence_ = 0;
        post({pen_ids::k_event_down, {pen, m->t, 0, 0, 0, 0, 0, 0, 0, 0, true}});
        break;
      case kind::coord:
        post({pen_ids::k_event_coord, {pen, m->t, m->force, sequence_++, utf16(m->page), m->x, m->y, 0, 0}});
        break;
      case kind::up:
        post({pen_ids::k_event_up, {pen, m->t, sequence_, 0, 0, 0}});
        break;
      case kind::info:
        post({pen_ids::k_event_info,
              {pen, 0, 0, 0, 0, utf16(m->text), u"", u"", u"", u"", 0, 0}});
        break;
      case kind::tick:
        post({pen_ids::k_event_tick, {m->words[0], m->words[1], m->words[2], m->words[3]}});
        break;
    }
  }

  std::atomic<ULONG> refs_{1};
  connection_point point_;
  HWND hwnd_ = nullptr;
  bool running_ = false;
  std::string path_;
  int wake_pipe_[2] = {-1, -1};
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> pen_connected_{false};
  std::string last_pen_;        // reader thread
  std::int32_t sequence_ = 0;   // reader thread
  std::mutex mutex_;
  std::deque<pen_event> queue_;
  std::mutex connection_mutex_;
  int connection_ = -1;  // the service's socket while the reader reads it
};

}  // namespace

void register_pen_streamer() {
  register_type_library(pen_ids::LIBID_PenGenericStreamer, pen_ids::k_lib_major, pen_ids::k_lib_minor,
                        pen_ids::type_library());
  register_class(pen_ids::CLSID_PenGenericStreamer, [] { return static_cast<IPenGenericStreamer*>(new pen_streamer()); });
}

void unregister_pen_streamer() {
  unregister_class(pen_ids::CLSID_PenGenericStreamer);
  unregister_type_library(pen_ids::LIBID_PenGenericStreamer, pen_ids::k_lib_major, pen_ids::k_lib_minor);
}
