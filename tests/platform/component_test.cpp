// The component layer: identities, class registry, connection points and
// type-described dispatch events.
#include "platform/component.h"

#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// Drives the component layer from both ends: a small component that raises events through its
// connection point, and a sink that records what reaches it. The fixture registers the type
// library and the class before each test and removes them after it, resetting the shared type
// cache both times because that cache outlives a test. Arguments are written in declaration order,
// reversed by the invoke helper as DISPPARAMS expects, and must reach the handler in declaration
// order with the declared types. The count of live components shows at teardown whether a
// reference was leaked.
const CLSID k_clsid = *guid_from_string("{6B0C6D2E-1111-4C3B-9F00-0000000000A1}");
const IID k_iface = *guid_from_string("{6B0C6D2E-1111-4C3B-9F00-0000000000A2}");
const IID k_events = *guid_from_string("{6B0C6D2E-1111-4C3B-9F00-0000000000A3}");
const GUID k_libid = *guid_from_string("{6B0C6D2E-1111-4C3B-9F00-0000000000A4}");

// Raised and lowered by the test component's constructor and destructor, so a reference nobody
// gave back leaves it above zero when TearDown looks.
std::atomic<int> g_live{0};

// A small component: one outgoing interface, runnable, counting its instances.
class test_component final : public IConnectionPointContainer, public IRunnableObject {
 public:
  test_component() : point(static_cast<IConnectionPointContainer*>(this), k_events) { ++g_live; }
  ~test_component() { --g_live; }

  // IUnknown and k_iface are both answered with the container base. The class has two interface
  // bases, and tests cast the IUnknown pointer back through this same one, so choosing the other
  // would give them a wrong address.
  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IConnectionPointContainer || iid == k_iface) {
      *out = static_cast<IConnectionPointContainer*>(this);
    } else if (iid == IID_IRunnableObject) {
      *out = static_cast<IRunnableObject*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override {
    ULONG n = --refs;
    if (n == 0) delete this;
    return n;
  }
  HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** out) override {
    *out = nullptr;
    if (!(iid == k_events)) return CONNECT_E_NOCONNECTION;
    // The point is a member, so what the caller receives is usable only while the component lives.
    point.AddRef();
    *out = &point;
    return S_OK;
  }
  HRESULT Run() override {
    running = true;
    return S_OK;
  }
  bool IsRunning() override { return running; }

  // The creator holds the first reference; the factory therefore returns a new object without
  // calling AddRef.
  std::atomic<ULONG> refs{1};
  bool running = false;
  connection_point point;
};

TYPEDESC t(VARTYPE vt) { return {vt, VT_EMPTY, {}}; }

FUNCDESC fn(DISPID id, const char* name, std::vector<TYPEDESC> params) {
  FUNCDESC f;
  f.memid = id;
  f.name = name;
  f.params = std::move(params);
  return f;
}

// Events: 1 (text, int, bool), 2 (alias, pointer to alias, safe array of alias),
// 3 with 11 ints, 4 with 12 ints, 5 (short, unsigned).
type_library_description test_library() {
  type_library_description lib;
  lib.name = "TestEvents";
  lib.aliases["Coordinate"] = VT_I4;
  type_library_description::interface_description e;
  e.iid = k_events;
  e.name = "ITestEvents";
  e.functions.push_back(fn(1, "OnText", {t(VT_BSTR), t(VT_I4), t(VT_BOOL)}));
  // The same alias used directly, behind a pointer and inside a safe array: only the first
  // resolves to VT_I4.
  e.functions.push_back(fn(2, "OnAlias",
                           {{VT_USERDEFINED, VT_EMPTY, "Coordinate"}, {VT_PTR, VT_USERDEFINED, "Coordinate"},
                            {VT_SAFEARRAY, VT_USERDEFINED, "Coordinate"}}));
  e.functions.push_back(fn(3, "OnEleven", std::vector<TYPEDESC>(11, t(VT_I4))));
  e.functions.push_back(fn(4, "OnTwelve", std::vector<TYPEDESC>(12, t(VT_I4))));
  e.functions.push_back(fn(5, "OnNarrow", {t(VT_I2), t(VT_UI4)}));
  lib.interfaces.push_back(std::move(e));
  return lib;
}

// Shared by the sinks below. Type information it has loaded stays usable after the library is
// unregistered, so a test that wants the library's absence to show must start from an empty cache.
event_type_info_cache g_cache;

// Event arguments that free their strings at the end of the full expression
// they are built in, as a caller of fire or Invoke must.
struct owned_args {
  std::vector<VARIANT> v;
  owned_args(std::initializer_list<VARIANT> a) : v(a) {}
  ~owned_args() {
    for (auto& x : v) VariantClear(&x);
  }
  // A copy would hold the same string pointers, and both destructors would free them.
  owned_args(const owned_args&) = delete;
  owned_args& operator=(const owned_args&) = delete;
  operator const std::vector<VARIANT>&() const { return v; }
};

// A sink recording each call's DISPID and arguments.
class recording_sink final : public disp_event_sink {
 public:
  // Every described event gets an entry, including 4, whose twelve parameters are not dispatched:
  // when nothing arrives for it, a missing entry cannot be the reason. The handlers capture this,
  // so the sink has to stay where it was built.
  recording_sink() : disp_event_sink(k_events, k_libid, 2, 1, g_cache) {
    for (DISPID id : {1, 2, 3, 4, 5}) {
      map_.push_back({0, k_events, id, [this, id](const std::vector<VARIANT>& a) {
                        calls.push_back(id);
                        std::vector<VARIANT> copy(a.size());
                        // The caller frees its strings after the call, so each record needs copies
                        // of its own; the destructor clears them.
                        for (size_t i = 0; i < a.size(); ++i) VariantCopy(&copy[i], &a[i]);
                        args.push_back(std::move(copy));
                        // Runs last, so a hook that changes subscriptions finds this call already
                        // recorded.
                        if (on_call) on_call();
                      }});
    }
  }
  ~recording_sink() override {
    for (auto& call : args) {
      for (auto& v : call) VariantClear(&v);
    }
  }
  std::vector<DISPID> calls;
  std::vector<std::vector<VARIANT>> args;
  std::function<void()> on_call;

 protected:
  const std::vector<event_entry>& event_map() const override { return map_; }

 private:
  std::vector<event_entry> map_;
};

class component_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    register_type_library(k_libid, 2, 1, test_library());
    g_cache.reset();
    register_class(k_clsid, [] { return static_cast<IConnectionPointContainer*>(new test_component()); });
  }
  void TearDown() override {
    unregister_class(k_clsid);
    unregister_type_library(k_libid, 2, 1);
    g_cache.reset();
    // The test body's locals are gone by now, so their com_ptr references no longer count.
    EXPECT_EQ(g_live.load(), 0);
  }

  // Invokes with arguments given in declaration order (reversed here as a component does).
  static HRESULT invoke(IDispatch* d, DISPID id, std::vector<VARIANT> args, unsigned* arg_err = nullptr) {
    // DISPPARAMS holds the last argument first: {70000, 1} becomes {1, 70000}, which puts the
    // first declared argument at index 1.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS p;
    p.rgvarg = reversed.empty() ? nullptr : reversed.data();
    p.cArgs = static_cast<unsigned>(reversed.size());
    HRESULT hr = d->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &p, nullptr, nullptr, arg_err);
    // The reversed variants hold the same strings as args, so clearing this one vector frees them
    // once. Callers hand their strings over and must not clear them again.
    for (auto& v : reversed) VariantClear(&v);
    return hr;
  }

  // Distinct values from 100 upwards, 100 to 110 for eleven, so an argument in the wrong place is
  // noticed.
  static std::vector<VARIANT> ints(int n) {
    std::vector<VARIANT> v;
    for (int i = 0; i < n; ++i) v.push_back(variant_i4(100 + i));
    return v;
  }
};

}  // namespace

TEST(guid, parses_braced_and_bare_forms_and_refuses_malformed_text) {
  auto g = guid_from_string("{1f3ccb46-9130-4FCD-9134-ABD4719B917F}");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->Data1, 0x1F3CCB46u);
  EXPECT_EQ(g->Data2, 0x9130);
  EXPECT_EQ(g->Data4[0], 0x91);
  EXPECT_EQ(g->Data4[7], 0x7F);
  EXPECT_EQ(guid_to_string(*g), "{1F3CCB46-9130-4FCD-9134-ABD4719B917F}");
  EXPECT_EQ(guid_from_string("1F3CCB46-9130-4FCD-9134-ABD4719B917F"), g);
  // In turn: empty, no closing brace, a wrong separator, a digit that is not hexadecimal, and a
  // last group one digit short.
  for (const char* bad : {"", "{1F3CCB46-9130-4FCD-9134-ABD4719B917F", "{1F3CCB46+9130-4FCD-9134-ABD4719B917F}",
                          "{1F3CCB46-9130-4FCD-9134-ABD4719B917G}", "{1F3CCB46-9130-4FCD-9134-ABD4719B917}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(guid_from_string(bad).has_value());
  }
}

TEST(variant, converts_between_integer_types_and_refuses_what_does_not_fit) {
  struct row {
    VARIANT in;
    VARTYPE to;
    bool ok;
    std::int64_t expect;
  };
  VARIANT big;
  big.vt = VT_I8;
  // One more than 32 bits can hold; cutting it off would give 0 and look like a success.
  big.llVal = 0x100000000LL;
  VARIANT neg = variant_i4(-5);
  VARIANT short_val;
  short_val.vt = VT_I2;
  short_val.iVal = -300;
  // 40000 is above the 32767 of a short and -5 has no unsigned form, so both are refused. Truth
  // differs by direction: true becomes the integer 1, while a nonzero integer such as 3 becomes
  // the boolean -1, VARIANT_TRUE. The expected value of a refused row is not looked at.
  std::vector<row> rows = {
      {variant_i4(7), VT_I2, true, 7},     {short_val, VT_I4, true, -300}, {neg, VT_UI4, false, 0},
      {big, VT_I4, false, 0},              {big, VT_I8, true, 0x100000000LL}, {variant_i4(40000), VT_I2, false, 0},
      {variant_bool(true), VT_I4, true, 1}, {variant_i4(3), VT_BOOL, true, -1},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    VARIANT out;
    HRESULT hr = VariantChangeType(&out, &rows[i].in, 0, rows[i].to);
    EXPECT_EQ(SUCCEEDED(hr), rows[i].ok);
    if (!rows[i].ok) continue;
    EXPECT_EQ(out.vt, rows[i].to);
    std::int64_t got = 0;
    // Covers the types the successful rows convert to; a row with another target would leave got
    // at 0.
    switch (out.vt) {
      case VT_I2: got = out.iVal; break;
      case VT_I4: got = out.lVal; break;
      case VT_I8: got = out.llVal; break;
      case VT_BOOL: got = out.boolVal; break;
    }
    EXPECT_EQ(got, rows[i].expect);
  }
  VARIANT text = variant_bstr(u"x");
  VARIANT out;
  EXPECT_EQ(VariantChangeType(&out, &text, 0, VT_I4), DISP_E_TYPEMISMATCH);
  VariantClear(&text);
}

TEST(system_string, keeps_length_and_embedded_characters) {
  std::u16string s = u"page \u4E2D\U0001F58A";
  // Appended on its own because a literal with a zero in it would be cut there. The whole is 5 + 1
  // + 2 + 1 + 4 = 13 units, as the pen sign takes a surrogate pair.
  s.push_back(u'\0');
  s += u"tail";
  BSTR b = SysAllocStringLen(s.data(), static_cast<std::uint32_t>(s.size()));
  EXPECT_EQ(SysStringLen(b), s.size());
  EXPECT_EQ(bstr_text(b), s);
  SysFreeString(b);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(bstr_text(nullptr), u"");
}

TEST_F(component_fixture, creation_goes_through_the_registry_and_checks_its_arguments) {
  // Starts as a non-null value so that the check below proves the failed call cleared it.
  void* out = reinterpret_cast<void*>(1);
  const CLSID unknown = *guid_from_string("{6B0C6D2E-1111-4C3B-9F00-0000000000FF}");
  EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_ALL, IID_IUnknown, &out), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(out, nullptr);

  // Only its being non-null matters: aggregation has to be refused before the pointer is used,
  // since no object stands behind it.
  IUnknown* outer = reinterpret_cast<IUnknown*>(&out);
  EXPECT_EQ(CoCreateInstance(k_clsid, outer, CLSCTX_ALL, IID_IUnknown, &out), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(CoCreateInstance(k_clsid, nullptr, CLSCTX_ALL, IID_IDispatch, &out), E_NOINTERFACE);
  EXPECT_EQ(g_live.load(), 0) << "an object lacking the interface is released";

  com_ptr<IUnknown> object;
  ASSERT_EQ(CoCreateInstance(k_clsid, nullptr, CLSCTX_ALL, IID_IUnknown, object.put_void()), S_OK);
  EXPECT_EQ(g_live.load(), 1);
  auto* component = static_cast<test_component*>(static_cast<IConnectionPointContainer*>(object.get()));
  EXPECT_FALSE(component->running);
  EXPECT_EQ(OleRun(object.get()), S_OK);
  EXPECT_TRUE(component->running);
  EXPECT_EQ(OleRun(nullptr), E_INVALIDARG);
  EXPECT_TRUE(is_class_registered(k_clsid));
  object.reset();
  EXPECT_EQ(g_live.load(), 0);
}

TEST_F(component_fixture, advise_and_unadvise_track_the_cookie) {
  com_ptr<IUnknown> object;
  ASSERT_EQ(CoCreateInstance(k_clsid, nullptr, CLSCTX_ALL, k_iface, object.put_void()), S_OK);
  recording_sink a;
  recording_sink b;
  // The value a sink holds while it has no subscription; unadvise then has nothing to end and says
  // S_FALSE.
  EXPECT_EQ(a.cookie(), 0xFEFEFEFEu);
  EXPECT_EQ(a.unadvise(object.get()), S_FALSE);
  ASSERT_EQ(a.advise(object.get()), S_OK);
  ASSERT_EQ(b.advise(object.get()), S_OK);
  EXPECT_NE(a.cookie(), 0xFEFEFEFEu);
  EXPECT_NE(a.cookie(), b.cookie());
  EXPECT_EQ(a.advise(object.get()), E_FAIL) << "subscribing twice is a programming error";

  com_ptr<IConnectionPointContainer> container;
  ASSERT_EQ(object->QueryInterface(IID_IConnectionPointContainer, container.put_void()), S_OK);
  com_ptr<IConnectionPoint> point;
  EXPECT_EQ(container->FindConnectionPoint(k_iface, point.put()), CONNECT_E_NOCONNECTION);
  ASSERT_EQ(container->FindConnectionPoint(k_events, point.put()), S_OK);
  EXPECT_EQ(point->Unadvise(0x12345), CONNECT_E_NOCONNECTION);

  auto* component = static_cast<test_component*>(container.get());
  component->point.fire(1, owned_args{variant_bstr(u"x"), variant_i4(1), variant_bool(true)});
  EXPECT_EQ(a.calls.size(), 1u);
  EXPECT_EQ(b.calls.size(), 1u);

  ASSERT_EQ(a.unadvise(object.get()), S_OK);
  EXPECT_EQ(a.cookie(), 0xFEFEFEFEu);
  component->point.fire(1, owned_args{variant_bstr(u"y"), variant_i4(2), variant_bool(false)});
  EXPECT_EQ(a.calls.size(), 1u) << "an unsubscribed sink hears nothing";
  EXPECT_EQ(b.calls.size(), 2u);
  ASSERT_EQ(a.advise(object.get()), S_OK) << "a sink may subscribe again once it left";
  EXPECT_EQ(a.unadvise(object.get()), S_OK);
  EXPECT_EQ(b.unadvise(object.get()), S_OK);
}

TEST_F(component_fixture, a_sink_unadvised_during_an_event_is_not_called_in_that_round) {
  com_ptr<IUnknown> object;
  ASSERT_EQ(CoCreateInstance(k_clsid, nullptr, CLSCTX_ALL, IID_IUnknown, object.put_void()), S_OK);
  recording_sink first;
  recording_sink second;
  ASSERT_EQ(first.advise(object.get()), S_OK);
  ASSERT_EQ(second.advise(object.get()), S_OK);
  // The first sink subscribed earlier and is called earlier, so its hook removes the second before
  // the round gets to it. A round that worked from a list fixed at its start, without looking
  // again, would still call it.
  first.on_call = [&] { second.unadvise(object.get()); };
  auto* component = static_cast<test_component*>(static_cast<IConnectionPointContainer*>(object.get()));
  component->point.fire(1, owned_args{variant_bstr(u"x"), variant_i4(1), variant_bool(true)});
  EXPECT_EQ(first.calls.size(), 1u);
  EXPECT_TRUE(second.calls.empty());
  first.unadvise(object.get());
}

TEST_F(component_fixture, invoke_passes_arguments_in_declaration_order_with_declared_types) {
  recording_sink sink;
  std::u16string text = u"\u7B2C\u4E00\u9875 \U0001F58A";
  VARIANT small;
  small.vt = VT_I2;
  small.iVal = 42;  // declared as a 32-bit integer: converted
  ASSERT_EQ(invoke(&sink, 1, {variant_bstr(text), small, variant_bool(true)}), S_OK);
  ASSERT_EQ(sink.calls, std::vector<DISPID>{1});
  const auto& a = sink.args[0];
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].vt, VT_BSTR);
  EXPECT_EQ(bstr_text(a[0].bstrVal), text);
  EXPECT_EQ(a[1].vt, VT_I4);
  EXPECT_EQ(a[1].lVal, 42);
  EXPECT_EQ(a[2].vt, VT_BOOL);
  EXPECT_EQ(a[2].boolVal, VARIANT_TRUE);

  // 5: (short, unsigned): values outside the declared types are refused, and named.
  unsigned arg_err = 99;
  // Reversed, the array is {1, 70000}; 70000 does not fit a short, so the error names index 1. In
  // the next call -1 does not fit the unsigned parameter and stands at index 0.
  EXPECT_EQ(invoke(&sink, 5, {variant_i4(70000), variant_i4(1)}, &arg_err), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(arg_err, 1u) << "position in the reversed array";
  EXPECT_EQ(invoke(&sink, 5, {variant_i4(1), variant_i4(-1)}, &arg_err), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(arg_err, 0u);
  EXPECT_EQ(invoke(&sink, 1, {variant_i4(1)}), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(sink.calls.size(), 1u);
}

TEST_F(component_fixture, user_defined_types_resolve_through_the_library) {
  recording_sink sink;
  com_ptr<ITypeInfo> info;
  ASSERT_EQ(sink.GetTypeInfo(0, 0, info.put()), S_OK);
  const FUNCDESC* f = info->find_function(2);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(info->resolve(f->params[0]), VT_I4);
  // Behind a pointer or in an array the alias is not replaced: the result keeps VT_USERDEFINED
  // beside the flag.
  EXPECT_EQ(info->resolve(f->params[1]), VT_BYREF | VT_USERDEFINED);
  EXPECT_EQ(info->resolve(f->params[2]), VT_ARRAY | VT_USERDEFINED);
  // An alias the library does not know stays VT_USERDEFINED instead of failing.
  EXPECT_EQ(info->resolve({VT_USERDEFINED, VT_EMPTY, "Unknown"}), VT_USERDEFINED);
  EXPECT_EQ(info->resolve({VT_PTR, VT_I4, {}}), VT_BYREF | VT_I4);

  std::int32_t target = 5;
  VARIANT by_ref;
  by_ref.vt = VT_BYREF | VT_USERDEFINED;
  by_ref.byref = &target;
  VARIANT array;
  array.vt = VT_ARRAY | VT_USERDEFINED;
  array.byref = nullptr;
  VARIANT alias;
  alias.vt = VT_I2;
  alias.iVal = 9;
  ASSERT_EQ(invoke(&sink, 2, {alias, by_ref, array}), S_OK);
  ASSERT_EQ(sink.calls.size(), 1u);
  EXPECT_EQ(sink.args[0][0].vt, VT_I4);
  EXPECT_EQ(sink.args[0][0].lVal, 9);
  EXPECT_EQ(sink.args[0][1].byref, &target);
  // A by-reference parameter must arrive by reference.
  EXPECT_EQ(invoke(&sink, 2, {alias, variant_i4(1), array}), DISP_E_TYPEMISMATCH);

  DISPID id = 0;
  // Names are matched without regard to case.
  const char16_t* name = u"onalias";
  EXPECT_EQ(sink.GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
  EXPECT_EQ(id, 2);
  name = u"OnNothing";
  EXPECT_EQ(sink.GetIDsOfNames(IID_NULL, &name, 1, 0, &id), DISP_E_UNKNOWNNAME);
}

TEST_F(component_fixture, eleven_parameters_are_dispatched_twelve_are_not) {
  recording_sink sink;
  EXPECT_EQ(invoke(&sink, 3, ints(11)), S_OK);
  ASSERT_EQ(sink.calls, std::vector<DISPID>{3});
  for (int i = 0; i < 11; ++i) EXPECT_EQ(sink.args[0][i].lVal, 100 + i);
  // Succeeds for the caller although no handler runs: calls still holds just the 3 from before.
  EXPECT_EQ(invoke(&sink, 4, ints(12)), S_OK);
  EXPECT_EQ(sink.calls, std::vector<DISPID>{3});
}

TEST_F(component_fixture, an_unknown_dispid_is_accepted_without_effect) {
  recording_sink sink;
  for (DISPID id : {0, 6, 99, -1}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(invoke(&sink, id, ints(2)), S_OK);
  }
  EXPECT_TRUE(sink.calls.empty());
}

TEST_F(component_fixture, without_the_type_library_every_event_is_dropped_until_it_is_registered) {
  unregister_type_library(k_libid, 2, 1);
  g_cache.reset();
  recording_sink sink;
  // The caller is told S_OK even though the event went nowhere.
  EXPECT_EQ(invoke(&sink, 3, ints(11)), S_OK);
  EXPECT_TRUE(sink.calls.empty());
  com_ptr<ITypeInfo> info;
  EXPECT_EQ(sink.GetTypeInfo(0, 0, info.put()), TYPE_E_LIBNOTREGISTERED);

  // Another version is another library.
  register_type_library(k_libid, 2, 0, test_library());
  // The sink asks for version 2.1, so 2.0 does not serve it.
  EXPECT_EQ(invoke(&sink, 3, ints(11)), S_OK);
  EXPECT_TRUE(sink.calls.empty());
  unregister_type_library(k_libid, 2, 0);

  register_type_library(k_libid, 2, 1, test_library());
  // The same sink, with no reset in between: the earlier failure to load was not remembered.
  EXPECT_EQ(invoke(&sink, 3, ints(11)), S_OK);
  EXPECT_EQ(sink.calls.size(), 1u);
}

TEST_F(component_fixture, the_type_information_is_loaded_once_and_shared) {
  recording_sink a;
  recording_sink b;
  com_ptr<ITypeInfo> ia;
  com_ptr<ITypeInfo> ib;
  ASSERT_EQ(a.GetTypeInfo(0, 0, ia.put()), S_OK);
  ASSERT_EQ(b.GetTypeInfo(0, 0, ib.put()), S_OK);
  EXPECT_EQ(ia.get(), ib.get());
  // Once cached, removing the library no longer matters to this process.
  unregister_type_library(k_libid, 2, 1);
  EXPECT_EQ(invoke(&a, 3, ints(11)), S_OK);
  EXPECT_EQ(a.calls.size(), 1u);
  unsigned count = 0;
  EXPECT_EQ(a.GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(a.GetTypeInfo(1, 0, ia.put()), DISP_E_BADINDEX);
}

TEST_F(component_fixture, the_sink_answers_for_its_interfaces_and_is_not_counted) {
  recording_sink sink;
  void* out = nullptr;
  for (const IID* iid : {&IID_IUnknown, &IID_IDispatch, &k_events}) {
    EXPECT_EQ(sink.QueryInterface(*iid, &out), S_OK);
    EXPECT_EQ(out, static_cast<IDispatch*>(&sink));
  }
  EXPECT_EQ(sink.QueryInterface(k_iface, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  // The count stays at 1 whatever is called: the sink belongs to its owner and a subscription does
  // not keep it alive.
  EXPECT_EQ(sink.AddRef(), 1u);
  EXPECT_EQ(sink.Release(), 1u);
}
