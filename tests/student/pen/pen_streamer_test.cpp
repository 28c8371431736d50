// The pen streamer against a pen service on a real Unix socket: events on
// the creating thread, a service that comes late or goes, broken peers.
#include "student/pen/pen_streamer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/code_page.h"
#include "platform/message_queue.h"
#include "student/pen/SPCDEventSink.h"
#include "student/pen/pen_identities.h"
#include "tests/student/pen/fake_pen_service.h"
#include "tests/support/test_support.h"

namespace {

// Drives a pen streamer component through its COM interface while a fake service on a Unix socket
// feeds it text lines, and compares the events that a sink's listener records. The fixture puts
// the socket path in the environment before a test creates the streamer. Reading happens on the
// test's own thread, so events arrive as that thread's queue is dispatched, by wait_calls or by
// the pump given to the service. A typical test links first, sends lines, then waits for a total
// of recorded calls. The listener's hook runs inside an event, which lets tests stop, restart or
// re-enter the loop from there.
struct recorder : ISPCDEventSinkListener {
  std::vector<std::string> calls;
  std::vector<std::thread::id> threads;
  std::function<void(const std::string&)> then;  // runs inside the event
  void note(std::string s) {
    calls.push_back(s);
    threads.push_back(std::this_thread::get_id());
    // The call is recorded before the hook runs, so a hook that waits for a number of calls counts
    // the event it is running in.
    if (then) then(s);
  }
  void penConnected(const std::u16string& name) override {
    note("connected " + code_page::from_utf16(name, code_page::k_utf8));
  }
  void penDisConnected(const std::u16string& name) override {
    note("disconnected " + code_page::from_utf16(name, code_page::k_utf8));
  }
  void penDown(std::int32_t t, std::int32_t, std::int32_t, std::int32_t, bool down) override {
    note("down " + std::to_string(t) + (down ? " true" : " false"));
  }
  void penCoord(std::int32_t t, std::int32_t force, std::int32_t seq, const std::string& page, std::int32_t x,
                std::int32_t y, std::int32_t, std::int32_t) override {
    note("coord " + std::to_string(t) + " " + std::to_string(force) + " " + std::to_string(seq) + " " + page + " " +
         std::to_string(x) + " " + std::to_string(y));
  }
  void penUp(std::int32_t t, std::int32_t count, std::int32_t, std::int32_t, std::int32_t) override {
    note("up " + std::to_string(t) + " " + std::to_string(count));
  }
  int btDisconnected(std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t) override { return 0; }
};

class pen_streamer_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    register_pen_streamer();
    path_ = dir_.path() + "/pen.sock";
    ::setenv("LUMO_PEN_SOCKET", path_.c_str(), 1);
    sink_.set_listener(&listener_);
  }
  void TearDown() override {
    release();
    ::unsetenv("LUMO_PEN_SOCKET");
  }

  // The component is fetched as IUnknown, run, and asked for its own interface. The raw pointer
  // kept in streamer_ holds a reference that release() gives back.
  IPenGenericStreamer* create() {
    com_ptr<IUnknown> unknown;
    EXPECT_EQ(CoCreateInstance(pen_ids::CLSID_PenGenericStreamer, nullptr, CLSCTX_ALL, IID_IUnknown,
                               unknown.put_void()),
              S_OK);
    EXPECT_EQ(OleRun(unknown.get()), S_OK);
    EXPECT_EQ(unknown->QueryInterface(pen_ids::IID_IPenGenericStreamer, reinterpret_cast<void**>(&streamer_)), S_OK);
    EXPECT_EQ(sink_.advise(streamer_), S_OK);
    return streamer_;
  }
  void release() {
    // TearDown calls this too, so a test that releases the streamer itself must set streamer_ to
    // null or the reference would be given back twice.
    if (streamer_ == nullptr) return;
    sink_.unadvise(streamer_);
    streamer_->Release();
    streamer_ = nullptr;
  }
  // The streamer reads on this thread: the service's waits run its loop.
  static void pump() { message_queue::current().dispatch_pending(); }
  static void serve(fake_pen_service& s) { s.set_pump(pump); }
  // A started streamer linked to the service.
  void start_linked(fake_pen_service& s) {
    serve(s);
    create();
    ASSERT_EQ(streamer_->StartStream(), S_OK);
    ASSERT_TRUE(s.accept_client());
  }
  // Counts the calls since the listener was made, not new ones, so each later wait in a test asks
  // for a higher total.
  bool wait_calls(size_t n) {
    return test_support::wait_until([&] { return listener_.calls.size() >= n; }, std::chrono::seconds(20),
                                    [] { message_queue::current().dispatch_pending(); });
  }

  test_support::temp_dir dir_;
  std::string path_;
  recorder listener_;
  // Declared after the listener it points to, so it is destroyed first.
  SPCDEventSink sink_;
  IPenGenericStreamer* streamer_ = nullptr;
};

}  // namespace

TEST_F(pen_streamer_fixture, service_events_become_pen_events_on_the_creating_thread) {
  fake_pen_service service(path_);
  serve(service);
  create();
  ASSERT_EQ(streamer_->StartStream(), S_OK);
  // Starting a stream that already runs is no error, but S_FALSE tells it apart from a real start.
  EXPECT_EQ(streamer_->StartStream(), S_FALSE);
  ASSERT_TRUE(service.accept_client());
  service.send("connect pen-9\ndown pen-9 100\ncoord pen-9 110 10 20 300 7.8.9.10\n");
  // A line split across two writes still arrives whole.
  service.send("coord pen-9 120 30 4");
  // Waiting for the three whole lines gives the streamer the chance to read "coord pen-9 120 30 4"
  // on its own. Taken for a complete line, it would spoil the comparison below.
  ASSERT_TRUE(wait_calls(3));
  service.send("0 310 7.8.9.10\nup pen-9 130\ninfo pen-9 battery low\ntick 1 2 3 4\ndisconnect pen-9\n");
  // Eight lines were sent for six calls: the info and tick lines lead to no event here.
  ASSERT_TRUE(wait_calls(6));
  // The two coordinates are numbered 0 and 1 after the pen-down, and the pen-up carries their
  // count, 2.
  EXPECT_EQ(listener_.calls, (std::vector<std::string>{
                                 "connected pen-9",
                                 "down 100 true",
                                 "coord 110 300 0 7.8.9.10 10 20",
                                 "coord 120 310 1 7.8.9.10 30 40",
                                 "up 130 2",
                                 "disconnected pen-9",
                             }));
  for (auto id : listener_.threads) EXPECT_EQ(id, std::this_thread::get_id());
  // Starts as true, so the check fails if the call leaves the value untouched.
  VARIANT_BOOL connected = VARIANT_TRUE;
  EXPECT_EQ(streamer_->IsPenConnected(&connected), S_OK);
  EXPECT_EQ(connected, VARIANT_FALSE);
}

TEST_F(pen_streamer_fixture, without_a_service_nothing_happens_until_it_appears) {
  create();
  ASSERT_EQ(streamer_->StartStream(), S_OK);
  // There is no socket at the path yet; turning the queue must neither fail nor report an event.
  for (int i = 0; i < 5; ++i) message_queue::current().dispatch_pending();
  EXPECT_TRUE(listener_.calls.empty());

  // The socket appears only after StartStream, so the accept below succeeds only if the streamer
  // tries again by itself.
  fake_pen_service service(path_);
  serve(service);
  ASSERT_TRUE(service.accept_client());
  service.send("connect late-pen\n");
  ASSERT_TRUE(wait_calls(1));
  EXPECT_EQ(listener_.calls[0], "connected late-pen");
}

TEST_F(pen_streamer_fixture, a_service_that_goes_away_takes_the_pen_and_is_found_again) {
  fake_pen_service service(path_);
  ASSERT_NO_FATAL_FAILURE(start_linked(service));
  service.send("connect pen-1\n");
  ASSERT_TRUE(wait_calls(1));
  // No disconnect line was sent, so the event for the lost pen has to come from the streamer
  // itself.
  service.drop();
  ASSERT_TRUE(wait_calls(2));
  EXPECT_EQ(listener_.calls[1], "disconnected pen-1");

  // StartStream is not called again: a lost link does not end the stream.
  ASSERT_TRUE(service.accept_client());
  service.send("connect pen-1\n");
  ASSERT_TRUE(wait_calls(3));
  EXPECT_EQ(listener_.calls[2], "connected pen-1");
}

TEST_F(pen_streamer_fixture, malformed_lines_are_skipped_and_an_endless_line_drops_the_link) {
  fake_pen_service service(path_);
  ASSERT_NO_FATAL_FAILURE(start_linked(service));
  // An unknown word, a coordinate with a letter in place of a number, an empty line and bytes that
  // are not UTF-8 give no event, and the good line behind them still does.
  service.send("hello\ncoord pen 1 x 2 3 p\n\n\xFF\xFE\ndown pen 5\n");
  ASSERT_TRUE(wait_calls(1));
  EXPECT_EQ(listener_.calls, std::vector<std::string>{"down 5 true"});
  // 12288 bytes without a newline: the streamer must give up the link instead of collecting a line
  // that never ends.
  service.send(std::string(3 * 4096, 'x'));
  EXPECT_TRUE(service.peer_closed());
  service.drop();
  ASSERT_TRUE(service.accept_client()) << "the streamer comes back for a sound service";
}

TEST_F(pen_streamer_fixture, released_or_unadvised_it_delivers_nothing_more) {
  fake_pen_service service(path_);
  ASSERT_NO_FATAL_FAILURE(start_linked(service));
  service.send("connect pen\n");
  ASSERT_TRUE(wait_calls(1));

  SPCDEventSink other;
  recorder other_listener;
  other.set_listener(&other_listener);
  // The second sink subscribes before the first leaves, so its event shows that the line was read
  // and delivered while the first stayed silent.
  ASSERT_EQ(other.advise(streamer_), S_OK);
  EXPECT_EQ(sink_.unadvise(streamer_), S_OK);
  service.send("down pen 1\n");
  ASSERT_TRUE(test_support::wait_until([&] { return !other_listener.calls.empty(); }, std::chrono::seconds(20),
                                       [] { message_queue::current().dispatch_pending(); }));
  EXPECT_EQ(listener_.calls.size(), 1u);

  // Lines read but not yet delivered when the component goes are never
  // delivered, not even to a sink still subscribed.
  service.send("down pen 3\ncoord pen 4 1 1 1 p\n");
  // Released directly and not through release(), because the other sink has to stay subscribed for
  // the check below.
  streamer_->Release();
  streamer_ = nullptr;
  EXPECT_TRUE(service.peer_closed()) << "releasing the component closes its link";
  for (int i = 0; i < 5; ++i) message_queue::current().dispatch_pending();
  EXPECT_EQ(other_listener.calls.size(), 1u);
}

TEST_F(pen_streamer_fixture, a_listener_that_stops_the_stream_gets_nothing_more_of_what_was_read) {
  fake_pen_service service(path_);
  ASSERT_NO_FATAL_FAILURE(start_linked(service));
  // Stops the stream from inside the second event, while the coord and up lines of the same write
  // still wait.
  listener_.then = [this](const std::string& call) {
    if (call == "down 1 true") EXPECT_EQ(streamer_->StopStream(), S_OK);
  };
  // One write, so one read: the lines after the stop were already taken in.
  service.send("connect pen\ndown pen 1\ncoord pen 2 1 1 1 p\nup pen 3\n");
  ASSERT_TRUE(wait_calls(2));
  EXPECT_TRUE(service.peer_closed());
  for (int i = 0; i < 5; ++i) pump();
  // A stop asked for by the client gives no disconnected event, unlike a link that the service
  // drops.
  EXPECT_EQ(listener_.calls, (std::vector<std::string>{"connected pen", "down 1 true"}));

  listener_.then = nullptr;
  service.drop();
  // S_OK and not S_FALSE: the stop made inside the event really ended the stream.
  ASSERT_EQ(streamer_->StartStream(), S_OK);
  ASSERT_TRUE(service.accept_client());
  service.send("down pen 7\n");
  ASSERT_TRUE(wait_calls(3));
  EXPECT_EQ(listener_.calls[2], "down 7 true");
}

TEST_F(pen_streamer_fixture, the_sixth_own_operation_starts_the_stream) {
  // Differs from the path in the environment, so the link can only come about through
  // SetServicePath.
  std::string elsewhere = dir_.path() + "/other.sock";
  fake_pen_service service(elsewhere);
  serve(service);
  create();
  BSTR path = SysAllocString(code_page::to_utf16(elsewhere, code_page::k_utf8).c_str());
  EXPECT_EQ(streamer_->SetServicePath(path), S_OK);
  // Freed before the stream starts, so the streamer cannot lean on the caller's string when it
  // connects.
  SysFreeString(path);
  // Slot 12 of the interface's table: three IUnknown, four IDispatch, then the sixth own one.
  using operation = HRESULT (*)(IPenGenericStreamer*);
  // The object begins with the pointer to its table. Entries 0 to 2 are IUnknown's, 3 to 6
  // IDispatch's and 7 to 11 the first five own operations, so moving a method in the interface
  // breaks this call.
  void** table = *reinterpret_cast<void***>(streamer_);
  EXPECT_EQ(reinterpret_cast<operation>(table[12])(streamer_), S_OK);
  ASSERT_TRUE(service.accept_client());
  BSTR again = SysAllocString(u"/nowhere");
  EXPECT_EQ(streamer_->SetServicePath(again), E_FAIL) << "not while streaming";
  SysFreeString(again);
  EXPECT_EQ(streamer_->StopStream(), S_OK);
  EXPECT_TRUE(service.peer_closed());
}

TEST_F(pen_streamer_fixture, a_listener_that_runs_a_loop_inside_an_event_gets_the_events_in_order) {
  fake_pen_service service(path_);
  ASSERT_NO_FATAL_FAILURE(start_linked(service));
  listener_.then = [&](const std::string& call) {
    if (call != "down 1 true") return;
    service.send("down pen 5\n");
    // The event for "down 1" has not returned yet. The nested loop must deliver "up 2", already
    // read, before "down 5", sent only now, which makes four calls with the two earlier ones.
    EXPECT_TRUE(wait_calls(4));  // as a modal loop would, inside the event
  };
  service.send("connect pen\ndown pen 1\nup pen 2\n");
  ASSERT_TRUE(wait_calls(4));
  EXPECT_EQ(listener_.calls, (std::vector<std::string>{"connected pen", "down 1 true", "up 2 0", "down 5 true"}));
}

TEST_F(pen_streamer_fixture, a_listener_that_restarts_the_stream_gets_the_new_link_only) {
  fake_pen_service service(path_);
  ASSERT_NO_FATAL_FAILURE(start_linked(service));
  // "up pen 3" was read over the old link and must not turn up as an event of the restarted
  // stream.
  listener_.then = [this](const std::string& call) {
    if (call == "down 1 true") {
      EXPECT_EQ(streamer_->StopStream(), S_OK);
      EXPECT_EQ(streamer_->StartStream(), S_OK);
    }
  };
  service.send("connect pen\ndown pen 1\nup pen 3\n");
  ASSERT_TRUE(wait_calls(2));
  EXPECT_TRUE(service.peer_closed());
  service.drop();
  ASSERT_TRUE(service.accept_client());
  service.send("down pen 7\n");
  ASSERT_TRUE(wait_calls(3));
  EXPECT_EQ(listener_.calls, (std::vector<std::string>{"connected pen", "down 1 true", "down 7 true"}));
}
