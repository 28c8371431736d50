// The pen event sink: each event of the pen component to its listener call.
#include "student/pen/SPCDEventSink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/code_page.h"
#include "student/pen/pen_identities.h"
#include "student/pen/pen_streamer.h"

namespace {

// Checks the sink by raising raw dispatch events at it and comparing the listener calls that come
// out. raise() packs the arguments into DISPPARAMS and calls Invoke, the sink picks a listener
// operation from the event id, and recorder turns each call into one line of text, so a single
// vector shows the order, the values and any call too many. The sink's type info cache and the
// ANSI code page outlive a test, so the fixture resets them around each one.
struct recorder : ISPCDEventSinkListener {
  std::vector<std::string> calls;
  void penConnected(const std::u16string& name) override {
    calls.push_back("connected " + code_page::from_utf16(name, code_page::k_utf8));
  }
  void penDisConnected(const std::u16string& name) override {
    calls.push_back("disconnected " + code_page::from_utf16(name, code_page::k_utf8));
  }
  void penDown(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d, bool down) override {
    calls.push_back("down " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + " " +
                    std::to_string(d) + (down ? " true" : " false"));
  }
  void penCoord(std::int32_t a, std::int32_t b, std::int32_t c, const std::string& page, std::int32_t x,
                std::int32_t y, std::int32_t h, std::int32_t i) override {
    calls.push_back("coord " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + " [" + page +
                    "] " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(h) + " " +
                    std::to_string(i));
  }
  void penUp(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d, std::int32_t e) override {
    calls.push_back("up " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + " " +
                    std::to_string(d) + " " + std::to_string(e));
  }
  // No test here expects "bt", so a stray call shows up as an extra entry in the comparisons.
  int btDisconnected(std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t) override {
    calls.push_back("bt");
    return 0;
  }
};

VARIANT text(std::u16string_view s) { return variant_bstr(s); }
VARIANT word(std::int32_t v) { return variant_i4(v); }

// Raises an event as the component does: the arguments last first.
HRESULT raise(SPCDEventSink& sink, DISPID id, std::vector<VARIANT> args) {
  // COM puts the last argument at rgvarg[0]: {pen-1, 1, 2, 3, 4, 5} is handed over as 5, 4, 3, 2,
  // 1, pen-1. Tests can therefore list arguments in the order of the event's signature.
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPPARAMS p;
  p.rgvarg = reversed.empty() ? nullptr : reversed.data();
  p.cArgs = static_cast<unsigned>(reversed.size());
  HRESULT hr = sink.Invoke(id, IID_NULL, 0x0409, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr);
  // Cleared only after Invoke has returned, and only through this vector; args holds the same
  // values, so clearing both would free each string twice.
  for (auto& v : reversed) VariantClear(&v);
  return hr;
}

class SPCDEventSink_fixture : public ::testing::Test {
 protected:
  // The component is registered before the cache is reset, so the first event of each test looks
  // the type info up afresh and finds it.
  void SetUp() override {
    register_pen_streamer();
    SPCDEventSink::reset_type_info_cache();
    sink.set_listener(&listener);
  }
  // Undoes the GBK setting of the page address test, which would otherwise carry over into the
  // tests after it.
  void TearDown() override {
    code_page::set_ansi(0);
    SPCDEventSink::reset_type_info_cache();
  }
  // A plain member whose life ends with the fixture, not with its reference count; AddRef and
  // Release both answer 1.
  SPCDEventSink sink;
  recorder listener;
};

}  // namespace

TEST_F(SPCDEventSink_fixture, each_event_reaches_its_listener_operation_with_its_arguments) {
  // Only the pen's name reaches the listener; the five numbers after it are dropped.
  EXPECT_EQ(raise(sink, 1, {text(u"pen-1"), word(1), word(2), word(3), word(4), word(5)}), S_OK);
  // Of the eleven arguments the listener gets the four numbers after the name and the final flag.
  // The name and the five zeros between are left out.
  EXPECT_EQ(raise(sink, 11,
                  {text(u"pen-1"), word(21), word(22), word(23), word(24), word(0), word(0), word(0), word(0), word(0),
                   variant_bool(true)}),
            S_OK);
  // The name is dropped and the other eight arguments pass through in order, with the page address
  // as text between the numbers.
  EXPECT_EQ(raise(sink, 3,
                  {text(u"pen-1"), word(31), word(32), word(33), text(u"1.2.3.4"), word(4010), word(5670), word(38),
                   word(39)}),
            S_OK);
  EXPECT_EQ(raise(sink, 4, {text(u"pen-1"), word(41), word(42), word(43), word(44), word(45)}), S_OK);
  EXPECT_EQ(raise(sink, 2, {text(u"pen-1"), word(0), word(0), word(0)}), S_OK);
  EXPECT_EQ(raise(sink, 11,
                  {text(u"p"), word(0), word(0), word(0), word(0), word(0), word(0), word(0), word(0), word(0),
                   variant_bool(false)}),
            S_OK);
  EXPECT_EQ(listener.calls, (std::vector<std::string>{
                                "connected pen-1",
                                "down 21 22 23 24 true",
                                "coord 31 32 33 [1.2.3.4] 4010 5670 38 39",
                                "up 41 42 43 44 45",
                                "disconnected pen-1",
                                "down 0 0 0 0 false",
                            }));
}

TEST_F(SPCDEventSink_fixture, a_page_address_outside_the_ansi_code_page_gets_the_default_character) {
  code_page::set_ansi(code_page::k_gbk);
  // Three Chinese characters that GBK can hold, then a pen symbol and a Thai letter that it
  // cannot. The symbol is a surrogate pair in UTF-16 yet must give one question mark, not two.
  std::u16string page = u"\u7B2C\u4E00\u9875-\U0001F58A-\u0E01";
  EXPECT_EQ(raise(sink, 3, {text(u"p"), word(0), word(0), word(0), text(page), word(1), word(2), word(0), word(0)}),
            S_OK);
  ASSERT_EQ(listener.calls.size(), 1u);
  std::string expected = "coord 0 0 0 [" + code_page::from_utf16(u"\u7B2C\u4E00\u9875", code_page::k_gbk) +
                         "-?-?] 1 2 0 0";
  EXPECT_EQ(listener.calls[0], expected);
}

TEST_F(SPCDEventSink_fixture, the_twelve_argument_event_unknown_events_and_the_tick_touch_no_listener) {
  std::vector<VARIANT> info = {text(u"p"), word(0), word(0), word(0), word(0), text(u"a"),
                               text(u"b"), text(u"c"), text(u"d"), text(u"e"), word(0), word(0)};
  // Events without a listener operation still return S_OK, so the component sees no failure for
  // them.
  EXPECT_EQ(raise(sink, 5, info), S_OK);
  EXPECT_EQ(raise(sink, 77, {word(1)}), S_OK);
  EXPECT_EQ(raise(sink, 12, {}), S_OK);
  // Capturing starts just before the tick, so the dashed line must come from event 13 alone.
  testing::internal::CaptureStdout();
  EXPECT_EQ(raise(sink, 13, {word(1), word(2), word(3), word(4)}), S_OK);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "-----------------------------------\n");
  EXPECT_TRUE(listener.calls.empty());
}

TEST_F(SPCDEventSink_fixture, without_the_type_library_events_are_dropped) {
  unregister_pen_streamer();
  // Drops any type info already found, so the sink has to look for the library that was just
  // unregistered.
  SPCDEventSink::reset_type_info_cache();
  EXPECT_EQ(raise(sink, 1, {text(u"pen"), word(0), word(0), word(0), word(0), word(0)}), S_OK);
  EXPECT_TRUE(listener.calls.empty());
  register_pen_streamer();
  // The cache is not reset after registering again, so this passes only if the failed lookup was
  // not remembered.
  EXPECT_EQ(raise(sink, 1, {text(u"pen"), word(0), word(0), word(0), word(0), word(0)}), S_OK);
  EXPECT_EQ(listener.calls.size(), 1u);
}

TEST_F(SPCDEventSink_fixture, subscribes_once_to_the_pen_component_and_answers_as_its_event_interface) {
  // This value marks a sink with no subscription; it is back after unadvise.
  EXPECT_EQ(sink.cookie(), 0xFEFEFEFEu);
  void* out = nullptr;
  EXPECT_EQ(sink.QueryInterface(pen_ids::DIID_IPenGenericStreamerEvents, &out), S_OK);
  // The event interface is a dispatch interface, so the pointer handed out must be the sink's own
  // IDispatch.
  EXPECT_EQ(out, static_cast<IDispatch*>(&sink));
  EXPECT_EQ(sink.AddRef(), 1u);
  EXPECT_EQ(sink.Release(), 1u);

  com_ptr<IUnknown> component;
  ASSERT_EQ(CoCreateInstance(pen_ids::CLSID_PenGenericStreamer, nullptr, CLSCTX_ALL, IID_IUnknown,
                             component.put_void()),
            S_OK);
  ASSERT_EQ(sink.advise(component.get()), S_OK);
  EXPECT_NE(sink.cookie(), 0xFEFEFEFEu);
  // A second advise is refused and leaves the first subscription in place, which is why the
  // unadvise below still succeeds.
  EXPECT_EQ(sink.advise(component.get()), E_FAIL);
  EXPECT_EQ(sink.unadvise(component.get()), S_OK);
  EXPECT_EQ(sink.cookie(), 0xFEFEFEFEu);

  DISPID id = 0;
  const char16_t* name = u"OnPenCoord";
  EXPECT_EQ(sink.GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
  // The same id that the coordinate tests raise by number.
  EXPECT_EQ(id, 3);
}
