// The pen streamer component: the pen service's socket, read by the creating thread's loop, and the connection point.
#include "student/pen/pen_streamer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <variant>
#include <vector>

#include "platform/code_page.h"
#include "platform/message_queue.h"
#include "platform/settings.h"
#include "student/pen/pen_identities.h"
#include "student/pen/pen_protocol.h"

namespace {

// Private message of the streamer's own handle: "the service's socket is readable".
constexpr UINT k_service_readable = WM_USER + 0x3E0;
// How often to look for a pen service that is not there (yet).
constexpr UINT_PTR k_retry_timer = 1;
constexpr UINT k_retry_ms = 200;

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
  }

  ~pen_streamer() {
    StopStream();
    unregister_window_handle(hwnd_);
    point_.clear();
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
    *connected = pen_connected_ ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT GetServicePath(BSTR* path) override {
    if (path == nullptr) return E_POINTER;
    std::u16string p = utf16(path_);
    *path = SysAllocStringLen(p.data(), static_cast<std::uint32_t>(p.size()));
    return S_OK;
  }
  HRESULT SetServicePath(BSTR path) override {
    if (streaming_) return E_FAIL;
    path_ = code_page::from_utf16(bstr_text(path), code_page::k_utf8);
    return S_OK;
  }
  HRESULT StopStream() override {
    if (!streaming_) return S_FALSE;
    streaming_ = false;
    KillTimer(hwnd_, k_retry_timer);
    // Stopped, the pen is gone without a word: nothing is raised after a stop.
    close_connection();
    pending_.clear();
    pen_connected_ = false;
    return S_OK;
  }
  HRESULT StartStream() override {
    if (streaming_) return S_FALSE;
    streaming_ = true;
    try_connect();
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
  // Everything below runs on the creating thread: the service's socket is
  // watched by that thread's loop and read without blocking when it is ready,
  // so a pen point reaches its listeners with no thread in between.
  void handle_message(UINT msg, WPARAM wparam, LPARAM) override {
    if (msg == WM_TIMER && wparam == k_retry_timer) {
      try_connect();
    } else if (msg == k_service_readable && static_cast<int>(wparam) == connection_) {
      read_service();
    }
  }

  void try_connect() {
    if (!streaming_ || connection_ >= 0) return;
    int fd = connect_service();
    if (fd < 0 || !watch_readable(hwnd_, fd, k_service_readable)) {
      if (fd >= 0) ::close(fd);
      SetTimer(hwnd_, k_retry_timer, k_retry_ms);
      return;
    }
    KillTimer(hwnd_, k_retry_timer);
    connection_ = fd;
    lines_ = pen_protocol::line_reader();
  }

  int connect_service() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.empty() || path_.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    // Non-blocking: a service that does not take the call (a full backlog)
    // is tried again later rather than waited for.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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

  void close_connection() {
    if (connection_ < 0) return;
    unwatch_readable(hwnd_, connection_);
    ::close(connection_);
    connection_ = -1;
  }

  // The service went away or broke the protocol: the pen goes with it, and
  // the service is looked for again.
  void drop_connection() {
    close_connection();
    SetTimer(hwnd_, k_retry_timer, k_retry_ms);
    if (pen_connected_) {
      pen_connected_ = false;
      pending_.push_back({pen_ids::k_event_disconnected, {utf16(last_pen_), 0, 0, 0}});
    }
  }

  void read_service() {
    // One read per readiness; what is left makes the socket ready again.
    char chunk[4096];
    ssize_t n = ::recv(connection_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // A broken peer sends no line end in sight.
    bool sound = n > 0 && lines_.add(std::string_view(chunk, static_cast<size_t>(n)),
                                     [this](std::string_view line) { handle_line(line); });
    if (!sound) drop_connection();
    raise_pending();
  }

  // Raises what was read, in order. A listener that runs a loop inside an
  // event may read the socket again: that read raises the rest first. A stop
  // empties the queue; a release of the last reference ends the raising.
  void raise_pending() {
    // Keeps the object alive should a listener release the last reference.
    AddRef();
    while (!pending_.empty() && refs_.load() > 1) {
      pen_event e = std::move(pending_.front());
      pending_.pop_front();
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

  void handle_line(std::string_view line) {
    auto m = pen_protocol::parse_line(line);
    if (!m) return;
    using pen_protocol::kind;
    std::u16string pen = utf16(m->pen);
    switch (m->what) {
      case kind::connect:
        pen_connected_ = true;
        last_pen_ = m->pen;
        pending_.push_back({pen_ids::k_event_connected, {pen, 0, 0, 0, 0, 0}});
        break;
      case kind::disconnect:
        pen_connected_ = false;
        pending_.push_back({pen_ids::k_event_disconnected, {pen, 0, 0, 0}});
        break;
      case kind::down:
        sequence_ = 0;
        pending_.push_back({pen_ids::k_event_down, {pen, m->t, 0, 0, 0, 0, 0, 0, 0, 0, true}});
        break;
      case kind::coord:
        pending_.push_back({pen_ids::k_event_coord, {pen, m->t, m->force, sequence_++, utf16(m->page), m->x, m->y, 0, 0}});
        break;
      case kind::up:
        pending_.push_back({pen_ids::k_event_up, {pen, m->t, sequence_, 0, 0, 0}});
        break;
      case kind::info:
        pending_.push_back({pen_ids::k_event_info, {pen, 0, 0, 0, 0, utf16(m->text), u"", u"", u"", u"", 0, 0}});
        break;
      case kind::tick:
        pending_.push_back({pen_ids::k_event_tick, {m->words[0], m->words[1], m->words[2], m->words[3]}});
        break;
    }
  }

  std::atomic<ULONG> refs_{1};
  connection_point point_;
  HWND hwnd_ = nullptr;
  bool running_ = false;
  std::string path_;
  bool streaming_ = false;
  bool pen_connected_ = false;
  std::string last_pen_;
  std::int32_t sequence_ = 0;
  int connection_ = -1;           // the service's socket while linked
  std::deque<pen_event> pending_;  // read, not yet raised
  pen_protocol::line_reader lines_;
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
