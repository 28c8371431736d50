// The component layer: class identities, a registry of creatable classes,
// reference-counted interfaces, connection points and dispatch events whose
// arguments are checked and converted against a static type description.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result_types.h"

using WORD = std::uint16_t;
using LCID = std::uint32_t;
using DISPID = std::int32_t;
using VARTYPE = std::uint16_t;
using VARIANT_BOOL = std::int16_t;
using CLSCTX = std::uint32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
constexpr HRESULT CONNECT_E_NOCONNECTION = static_cast<HRESULT>(0x80040200);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = static_cast<HRESULT>(0x80040202);
constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003);
constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005);
constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000E);
constexpr HRESULT DISP_E_BADINDEX = static_cast<HRESULT>(0x8002000B);
constexpr HRESULT TYPE_E_LIBNOTREGISTERED = static_cast<HRESULT>(0x8002801D);
constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = static_cast<HRESULT>(0x8002802B);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// Where a class may run; the layer runs every class in-process and accepts any mix.
constexpr CLSCTX CLSCTX_INPROC_SERVER = 0x1;
constexpr CLSCTX CLSCTX_INPROC_HANDLER = 0x2;
constexpr CLSCTX CLSCTX_LOCAL_SERVER = 0x4;
constexpr CLSCTX CLSCTX_REMOTE_SERVER = 0x10;
constexpr CLSCTX CLSCTX_ALL = 0x17;

constexpr WORD DISPATCH_METHOD = 0x1;

// ---------------------------------------------------------------- identities

struct GUID {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::uint8_t Data4[8] = {};

  friend bool operator==(const GUID& a, const GUID& b);
  friend bool operator<(const GUID& a, const GUID& b);
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces optional, any case).
std::optional<GUID> guid_from_string(std::string_view text);
// The braced, upper-case form.
std::string guid_to_string(const GUID& guid);

extern const IID IID_NULL;
extern const IID IID_IUnknown;
extern const IID IID_IDispatch;
extern const IID IID_IConnectionPointContainer;
extern const IID IID_IConnectionPoint;
extern const IID IID_IRunnableObject;

// ---------------------------------------------------------------- system strings

// A system string: UTF-16 units with the length stored in front, NUL-terminated.
// The null string reads as empty. Owned by whoever allocated it.
using BSTR = char16_t*;
BSTR SysAllocString(const char16_t* text);
BSTR SysAllocStringLen(const char16_t* text, std::uint32_t length);
void SysFreeString(BSTR text);
std::uint32_t SysStringLen(BSTR text);
// The string's text; empty for the null string.
std::u16string bstr_text(BSTR text);

// ---------------------------------------------------------------- variants

constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_I2 = 2;
constexpr VARTYPE VT_I4 = 3;
constexpr VARTYPE VT_R4 = 4;
constexpr VARTYPE VT_R8 = 5;
constexpr VARTYPE VT_BSTR = 8;
constexpr VARTYPE VT_DISPATCH = 9;
constexpr VARTYPE VT_BOOL = 11;
constexpr VARTYPE VT_VARIANT = 12;
constexpr VARTYPE VT_UNKNOWN = 13;
constexpr VARTYPE VT_I1 = 16;
constexpr VARTYPE VT_UI1 = 17;
constexpr VARTYPE VT_UI2 = 18;
constexpr VARTYPE VT_UI4 = 19;
constexpr VARTYPE VT_I8 = 20;
constexpr VARTYPE VT_UI8 = 21;
constexpr VARTYPE VT_INT = 22;
constexpr VARTYPE VT_UINT = 23;
constexpr VARTYPE VT_VOID = 24;
constexpr VARTYPE VT_HRESULT = 25;
constexpr VARTYPE VT_PTR = 26;
constexpr VARTYPE VT_SAFEARRAY = 27;
constexpr VARTYPE VT_USERDEFINED = 29;
constexpr VARTYPE VT_ARRAY = 0x2000;
constexpr VARTYPE VT_BYREF = 0x4000;

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

struct IUnknown;
struct IDispatch;

struct VARIANT {
  VARTYPE vt = VT_EMPTY;
  union {
    std::int8_t cVal;
    std::uint8_t bVal;
    std::int16_t iVal;
    std::uint16_t uiVal;
    std::int32_t lVal;
    std::uint32_t ulVal;
    std::int64_t llVal;
    std::uint64_t ullVal;
    float fltVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    void* byref;
  };
  VARIANT() : ullVal(0) {}
};

void VariantInit(VARIANT* v);
// Frees what the variant owns (a system string, a reference) and empties it.
HRESULT VariantClear(VARIANT* v);
// Deep copy into an emptied `dst`.
HRESULT VariantCopy(VARIANT* dst, const VARIANT* src);
// Converts among the integer, floating, boolean and string types. Integers that
// do not fit the target fail with DISP_E_TYPEMISMATCH, as does any other pair.
// `dst` may be `src`.
HRESULT VariantChangeType(VARIANT* dst, const VARIANT* src, WORD flags, VARTYPE vt);

// Variant builders for callers that raise events.
VARIANT variant_i4(std::int32_t value);
VARIANT variant_bool(bool value);
VARIANT variant_bstr(std::u16string_view text);  // owns a new system string

struct DISPPARAMS {
  VARIANT* rgvarg = nullptr;  // the arguments, last one first
  DISPID* rgdispidNamedArgs = nullptr;
  unsigned cArgs = 0;
  unsigned cNamedArgs = 0;
};

struct EXCEPINFO {
  WORD wCode = 0;
  HRESULT scode = S_OK;
};

// ---------------------------------------------------------------- interfaces

// Reference-counted interface root. QueryInterface adds a reference to what it returns.
struct IUnknown {
  virtual HRESULT QueryInterface(REFIID iid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct ITypeInfo;

struct IDispatch : IUnknown {
  virtual HRESULT GetTypeInfoCount(unsigned* count) = 0;
  virtual HRESULT GetTypeInfo(unsigned index, LCID lcid, ITypeInfo** out) = 0;
  virtual HRESULT GetIDsOfNames(REFIID iid, const char16_t** names, unsigned count, LCID lcid, DISPID* ids) = 0;
  virtual HRESULT Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                         EXCEPINFO* excep, unsigned* arg_err) = 0;

 protected:
  ~IDispatch() = default;
};

struct IConnectionPoint : IUnknown {
  virtual HRESULT GetConnectionInterface(IID* iid) = 0;
  // Subscribes `sink` (asked for the outgoing interface) and returns its cookie.
  virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
  // CONNECT_E_NOCONNECTION for an unknown cookie.
  virtual HRESULT Unadvise(DWORD cookie) = 0;

 protected:
  ~IConnectionPoint() = default;
};

struct IConnectionPointContainer : IUnknown {
  // CONNECT_E_NOCONNECTION when the object has no such outgoing interface.
  virtual HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** out) = 0;

 protected:
  ~IConnectionPointContainer() = default;
};

struct IRunnableObject : IUnknown {
  virtual HRESULT Run() = 0;
  virtual bool IsRunning() = 0;

 protected:
  ~IRunnableObject() = default;
};

// ---------------------------------------------------------------- type descriptions

// A parameter or return type as a type library declares it: a base type, a
// pointer to or safe array of another type, or a user-defined (alias) type.
struct TYPEDESC {
  VARTYPE vt = VT_EMPTY;
  VARTYPE inner_vt = VT_EMPTY;  // what VT_PTR / VT_SAFEARRAY point to or hold
  std::string user_type;        // the alias name for VT_USERDEFINED (also as inner type)
};

struct FUNCDESC {
  DISPID memid = 0;
  std::string name;
  TYPEDESC return_type{VT_VOID, VT_EMPTY, {}};
  std::vector<TYPEDESC> params;  // in declaration order
};

// A static type description of one dispatch interface; immutable once made.
struct ITypeInfo : IUnknown {
  virtual const IID& guid() const = 0;
  // Null when the interface declares no function with that DISPID.
  virtual const FUNCDESC* find_function(DISPID id) const = 0;
  virtual HRESULT GetIDsOfNames(const char16_t** names, unsigned count, DISPID* ids) = 0;
  // The type a parameter stands for: aliases resolved; a pointer to a
  // user-defined type becomes VT_BYREF | VT_USERDEFINED, a safe array of one
  // VT_ARRAY | VT_USERDEFINED, other pointers VT_BYREF | pointee.
  virtual VARTYPE resolve(const TYPEDESC& type) const = 0;

 protected:
  ~ITypeInfo() = default;
};

struct ITypeLib : IUnknown {
  // TYPE_E_ELEMENTNOTFOUND when the library describes no such interface.
  virtual HRESULT GetTypeInfoOfGuid(REFIID iid, ITypeInfo** out) = 0;

 protected:
  ~ITypeLib() = default;
};

// What a type library holds: dispatch interfaces and aliases (name -> base type).
struct type_library_description {
  std::string name;
  struct interface_description {
    IID iid;
    std::string name;
    std::vector<FUNCDESC> functions;
  };
  std::vector<interface_description> interfaces;
  std::map<std::string, VARTYPE> aliases;
};

// Registers (or replaces) a type library under its identity and version.
void register_type_library(const GUID& libid, WORD major, WORD minor, type_library_description description);
void unregister_type_library(const GUID& libid, WORD major, WORD minor);
// Loads a registered library; TYPE_E_LIBNOTREGISTERED when absent. The caller releases it.
HRESULT LoadRegTypeLib(const GUID& libid, WORD major, WORD minor, LCID lcid, ITypeLib** out);

// ---------------------------------------------------------------- class registry

// Makes a new object with one reference, or null on failure.
using class_factory = std::function<IUnknown*()>;

// Registers (or replaces) a creatable class. Any thread.
void register_class(const CLSID& clsid, class_factory factory);
void unregister_class(const CLSID& clsid);
bool is_class_registered(const CLSID& clsid);

// Creates an instance on the calling thread and asks it for `iid`.
// REGDB_E_CLASSNOTREG for an unknown class, CLASS_E_NOAGGREGATION when `outer`
// is given, E_OUTOFMEMORY when the factory fails, E_NOINTERFACE when the
// object lacks `iid` (the object is then released).
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, CLSCTX context, REFIID iid, void** out);

// Puts an object into the running state: IRunnableObject::Run when it has
// one, else nothing to do (S_OK). E_INVALIDARG for null.
HRESULT OleRun(IUnknown* object);

// ---------------------------------------------------------------- connection points

// One outgoing interface of a component: the advised sinks by cookie. Sinks
// are kept as the outgoing dispatch interface they answered with; each holds a
// reference until unadvised or until the point is cleared. Used on the
// component's thread only.
class connection_point final : public IConnectionPoint {
 public:
  // `owner` receives this object's AddRef/Release (the point lives inside it).
  connection_point(IUnknown* owner, const IID& iid) : owner_(owner), iid_(iid) {}
  ~connection_point();

  HRESULT QueryInterface(REFIID iid, void** out) override;
  ULONG AddRef() override { return owner_->AddRef(); }
  ULONG Release() override { return owner_->Release(); }
  HRESULT GetConnectionInterface(IID* iid) override;
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
  HRESULT Unadvise(DWORD cookie) override;

  const IID& iid() const { return iid_; }
  bool empty() const { return sinks_.empty(); }
  // Calls Invoke on every sink advised now (a sink unadvised by an earlier
  // call in the same round is skipped). `args` in declaration order.
  void fire(DISPID id, const std::vector<VARIANT>& args);
  // Releases every sink.
  void clear();

 private:
  IUnknown* owner_;
  IID iid_;
  DWORD next_cookie_ = 1;
  std::map<DWORD, IDispatch*> sinks_;
};

// ---------------------------------------------------------------- dispatch event sinks

// The type information of one event interface, loaded once on first need and
// shared by every sink of one kind in the process, under its own lock.
class event_type_info_cache {
 public:
  ~event_type_info_cache();
  // The cached description, loading it from the library on first need.
  // Null (and nothing cached) while the library is not registered. The caller releases it.
  ITypeInfo* get(const GUID& libid, WORD major, WORD minor, const IID& iid, LCID lcid);
  // Forgets what is cached, so the next event loads the library again.
  void reset();

 private:
  std::mutex mutex_;
  ITypeInfo* info_ = nullptr;
};

// An event sink driven by a table of handlers: Invoke looks the DISPID up,
// takes the event's parameter types from the type library, refuses events
// with more than k_max_params parameters, converts the arguments (which
// Invoke receives last first) to the declared types and calls the handler
// with them in declaration order. An event not in the table is accepted and
// does nothing; when the library is not registered every event is dropped.
// Not reference counted: AddRef and Release report 1, and the owner keeps the
// sink alive while it is advised. Used on one thread.
class disp_event_sink : public IDispatch {
 public:
  static constexpr unsigned k_max_params = 11;
  static constexpr DWORD k_not_advised = 0xFEFEFEFE;

  // Arguments in declaration order, each of its declared type.
  using handler = std::function<void(const std::vector<VARIANT>& args)>;
  struct event_entry {
    unsigned control_id;
    IID iid;
    DISPID dispid;
    handler call;
  };

  disp_event_sink(const IID& event_iid, const GUID& libid, WORD major, WORD minor, event_type_info_cache& cache)
      : event_iid_(event_iid), libid_(libid), major_(major), minor_(minor), cache_(cache) {}
  virtual ~disp_event_sink() = default;
  disp_event_sink(const disp_event_sink&) = delete;
  disp_event_sink& operator=(const disp_event_sink&) = delete;

  // Subscribes to `component`'s connection point of the event interface.
  // E_FAIL when already subscribed; the failure of the lookup or Advise otherwise.
  HRESULT advise(IUnknown* component);
  // Unsubscribes; S_FALSE when not subscribed. `component` is the advised one.
  HRESULT unadvise(IUnknown* component);
  DWORD cookie() const { return cookie_; }

  HRESULT QueryInterface(REFIID iid, void** out) override;
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT GetTypeInfoCount(unsigned* count) override;
  HRESULT GetTypeInfo(unsigned index, LCID lcid, ITypeInfo** out) override;
  HRESULT GetIDsOfNames(REFIID iid, const char16_t** names, unsigned count, LCID lcid, DISPID* ids) override;
  HRESULT Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excep, unsigned* arg_err) override;

 protected:
  // The handler table, matched on control number 0, the event IID and the DISPID.
  virtual const std::vector<event_entry>& event_map() const = 0;

 private:
  IID event_iid_;
  GUID libid_;
  WORD major_;
  WORD minor_;
  event_type_info_cache& cache_;
  DWORD cookie_ = k_not_advised;
};

// Holds one reference and releases it at scope end.
template <class T>
class com_ptr {
 public:
  com_ptr() = default;
  explicit com_ptr(T* p) : p_(p) {}  // adopts the reference
  com_ptr(const com_ptr&) = delete;
  com_ptr& operator=(const com_ptr&) = delete;
  ~com_ptr() { reset(); }
  void reset(T* p = nullptr) {
    if (p_) p_->Release();
    p_ = p;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  explicit operator bool() const { return p_ != nullptr; }
  T* detach() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }

 private:
  T* p_ = nullptr;
};
