// Class registry, type libraries, variants, connection points and the
// table-driven dispatch sink of the component layer.
#include "platform/component.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/code_page.h"

// ---------------------------------------------------------------- identities

bool operator==(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

// Compares field by field, then the last eight bytes in order. Two values are equivalent here
// exactly when operator== holds, which the registry maps need of their keys.
bool operator<(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
  if (a.Data2 != b.Data2) return a.Data2 < b.Data2;
  if (a.Data3 != b.Data3) return a.Data3 < b.Data3;
  return std::memcmp(a.Data4, b.Data4, sizeof a.Data4) < 0;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

GUID must_parse(const char* text) {
  auto g = guid_from_string(text);
  if (!g) std::abort();  // a malformed built-in identity is a build fault
  return *g;
}

}  // namespace

// Accepts 36 characters, or 38 with both braces, in either letter case. Other lengths, misplaced
// dashes and non-hex characters give nullopt.
std::optional<GUID> guid_from_string(std::string_view text) {
  if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return std::nullopt;
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return std::nullopt;
  std::uint8_t bytes[16];
  size_t b = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = hex_value(text[i]);
    // i + 1 stays in range: the groups have even lengths, so pairs never straddle a dash and the
    // last one sits at 34 and 35.
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[b++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  GUID g;
  // The bytes are in text order, so the first is the most significant. "00020400" gives 0x00020400
  // whatever the host's byte order.
  g.Data1 = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
  g.Data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
  g.Data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
  std::memcpy(g.Data4, bytes + 8, 8);
  return g;
}

std::string guid_to_string(const GUID& g) {
  // The text takes 38 characters plus the terminator, which fits in 40.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

const IID IID_NULL{};
// These are parsed during start-up, in this order. Static initialisers in other source files can't
// rely on them being filled yet.
const IID IID_IUnknown = must_parse("{00000000-0000-0000-C000-000000000046}");
const IID IID_IDispatch = must_parse("{00020400-0000-0000-C000-000000000046}");
const IID IID_IConnectionPointContainer = must_parse("{B196B284-BAB4-101A-B69C-00AA00341D07}");
const IID IID_IConnectionPoint = must_parse("{B196B286-BAB4-101A-B69C-00AA00341D07}");
const IID IID_IRunnableObject = must_parse("{00000126-0000-0000-C000-000000000046}");

// ---------------------------------------------------------------- system strings

namespace {

// The length prefix sits in front of the text, as callers only see the text pointer.
constexpr size_t k_prefix = sizeof(std::uint32_t) * 2;  // keeps the text 8-byte aligned

}  // namespace

// The stored length counts UTF-16 units, not bytes, and leaves out the terminator. Length 3
// allocates 8 + 4 * 2 = 16 bytes. Null text gives a zeroed string of that length for the caller to
// fill; the result is released with SysFreeString.
BSTR SysAllocStringLen(const char16_t* text, std::uint32_t length) {
  auto* block = static_cast<char*>(std::malloc(k_prefix + (size_t{length} + 1) * sizeof(char16_t)));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &length, sizeof length);
  auto* out = reinterpret_cast<char16_t*>(block + k_prefix);
  if (text != nullptr) {
    std::memcpy(out, text, size_t{length} * sizeof(char16_t));
  } else {
    std::memset(out, 0, size_t{length} * sizeof(char16_t));
  }
  out[length] = u'\0';
  return out;
}

// Stops at the first zero unit, so text with embedded zeros needs SysAllocStringLen. Null stays
// null and does not become an empty string.
BSTR SysAllocString(const char16_t* text) {
  if (text == nullptr) return nullptr;
  std::uint32_t n = 0;
  while (text[n] != u'\0') ++n;
  return SysAllocStringLen(text, n);
}

void SysFreeString(BSTR text) {
  // malloc returned the start of the block, so the prefix must be stepped back over. The pointer
  // has to be one that SysAllocString or SysAllocStringLen returned.
  if (text != nullptr) std::free(reinterpret_cast<char*>(text) - k_prefix);
}

std::uint32_t SysStringLen(BSTR text) {
  if (text == nullptr) return 0;
  std::uint32_t n;
  std::memcpy(&n, reinterpret_cast<char*>(text) - k_prefix, sizeof n);
  return n;
}

// Built from the stored length, so embedded zeros survive. A null BSTR reads as empty.
std::u16string bstr_text(BSTR text) { return text == nullptr ? std::u16string() : std::u16string(text, SysStringLen(text)); }

// ---------------------------------------------------------------- variants

void VariantInit(VARIANT* v) {
  // Overwrites without releasing what was held. Use it on raw storage or after ownership has moved
  // elsewhere; otherwise use VariantClear.
  v->vt = VT_EMPTY;
  v->ullVal = 0;
}

HRESULT VariantClear(VARIANT* v) {
  if (v == nullptr) return E_INVALIDARG;
  // The type is compared exactly, so a by-reference or array variant, such as VT_BYREF | VT_BSTR,
  // is treated as not owning its pointer.
  if (v->vt == VT_BSTR) {
    SysFreeString(v->bstrVal);
  } else if ((v->vt == VT_UNKNOWN || v->vt == VT_DISPATCH) && v->punkVal != nullptr) {
    v->punkVal->Release();
  }
  // Resetting to empty makes a second clear harmless.
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dst, const VARIANT* src) {
  if (dst == nullptr || src == nullptr) return E_INVALIDARG;
  // Without this, copying a variant onto itself would release its value before reading it.
  if (dst == src) return S_OK;
  // dst must already be a valid variant, since its old value is released here.
  VariantClear(dst);
  *dst = *src;
  if (src->vt == VT_BSTR && src->bstrVal != nullptr) {
    // The structure copy left both variants pointing at one string. A string of its own keeps the
    // two clears from freeing it twice.
    dst->bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
    if (dst->bstrVal == nullptr) {
      // dst still holds the source's pointer or a null at this point, so it is emptied rather than
      // left claiming a string.
      VariantInit(dst);
      return E_OUTOFMEMORY;
    }
  } else if ((src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) && src->punkVal != nullptr) {
    src->punkVal->AddRef();
  }
  return S_OK;
}

namespace {

bool is_integer(VARTYPE vt) {
  switch (vt) {
    case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4:
    case VT_I8: case VT_UI8: case VT_INT: case VT_UINT: case VT_BOOL:
      return true;
    default:
      return false;
  }
}

// Integers are widened to a 128-bit-safe pair (sign and magnitude via long double is
// not exact), so both signed and unsigned 64-bit values are carried exactly.
struct wide_int {
  // read_integer never sets this for zero, and as() relies on that when it subtracts 1 from the
  // magnitude.
  bool negative;
  std::uint64_t magnitude;
};

wide_int read_integer(const VARIANT& v) {
  auto from_signed = [](std::int64_t s) {
    // Negating the lowest 64-bit value directly would overflow. Adding 1 first gives -(s + 1) =
    // 2^63 - 1, and the final + 1 is done unsigned, reaching 2^63.
    return s < 0 ? wide_int{true, static_cast<std::uint64_t>(-(s + 1)) + 1} : wide_int{false, static_cast<std::uint64_t>(s)};
  };
  switch (v.vt) {
    case VT_I1: return from_signed(v.cVal);
    case VT_UI1: return {false, v.bVal};
    case VT_I2: return from_signed(v.iVal);
    case VT_UI2: return {false, v.uiVal};
    case VT_I4: case VT_INT: return from_signed(v.lVal);
    case VT_UI4: case VT_UINT: return {false, v.ulVal};
    case VT_I8: return from_signed(v.llVal);
    case VT_UI8: return {false, v.ullVal};
    // A boolean enters as 0 or 1 whatever non-zero value is stored, so true converts to the
    // integer 1.
    case VT_BOOL: return {false, v.boolVal != 0 ? 1u : 0u};
    default: return {false, 0};
  }
}

// Tells whether w can be held by T without loss. A negative magnitude may be one larger than the
// maximum: for an 8-bit signed type 128 passes as -128, while positive 128 does not.
template <class T>
bool fits(const wide_int& w) {
  if (w.negative) {
    if (!std::numeric_limits<T>::is_signed) return w.magnitude == 0;
    return w.magnitude <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + 1;
  }
  return w.magnitude <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
}

template <class T>
T as(const wide_int& w) {
  if (!w.negative) return static_cast<T>(w.magnitude);
  // Call only after fits<T>. Subtracting 1 before negating keeps magnitude 2^63 within the signed
  // range; 128 gives -127 - 1 = -128.
  return static_cast<T>(-static_cast<std::int64_t>(w.magnitude - 1) - 1);
}

// Stores w as type vt, or returns false when it is out of range or vt is no integer type. vt is
// set only on success, so on failure out must not be used as a value of the wanted type.
bool write_integer(VARIANT& out, VARTYPE vt, const wide_int& w) {
  // Clears the whole 64-bit slot, since the narrower members written below fill only part of it.
  out.ullVal = 0;
  switch (vt) {
    case VT_I1: if (!fits<std::int8_t>(w)) return false; out.cVal = as<std::int8_t>(w); break;
    case VT_UI1: if (!fits<std::uint8_t>(w)) return false; out.bVal = as<std::uint8_t>(w); break;
    case VT_I2: if (!fits<std::int16_t>(w)) return false; out.iVal = as<std::int16_t>(w); break;
    case VT_UI2: if (!fits<std::uint16_t>(w)) return false; out.uiVal = as<std::uint16_t>(w); break;
    case VT_I4: case VT_INT: if (!fits<std::int32_t>(w)) return false; out.lVal = as<std::int32_t>(w); break;
    case VT_UI4: case VT_UINT: if (!fits<std::uint32_t>(w)) return false; out.ulVal = as<std::uint32_t>(w); break;
    case VT_I8: if (!fits<std::int64_t>(w)) return false; out.llVal = as<std::int64_t>(w); break;
    case VT_UI8: if (w.negative && w.magnitude != 0) return false; out.ullVal = w.magnitude; break;
    // Has no range check: a non-zero number of whatever size becomes VARIANT_TRUE.
    case VT_BOOL: out.boolVal = w.magnitude != 0 ? VARIANT_TRUE : VARIANT_FALSE; break;
    default: return false;
  }
  out.vt = vt;
  return true;
}

}  // namespace

HRESULT VariantChangeType(VARIANT* dst, const VARIANT* src, WORD, VARTYPE vt) {
  if (dst == nullptr || src == nullptr) return E_INVALIDARG;
  // The result is built apart from dst, so a failed conversion leaves dst unchanged and dst may be
  // the same variant as src.
  VARIANT out;
  if (src->vt == vt) {
    HRESULT hr = VariantCopy(&out, src);
    if (FAILED(hr)) return hr;
  } else if (is_integer(src->vt) && is_integer(vt)) {
    // Values are never truncated: a VT_I4 holding 300 asked for as VT_UI1 is a type mismatch.
    if (!write_integer(out, vt, read_integer(*src))) return DISP_E_TYPEMISMATCH;
  } else if (is_integer(src->vt) && (vt == VT_R4 || vt == VT_R8)) {
    wide_int w = read_integer(*src);
    // A double holds integers exactly up to 2^53; larger magnitudes are rounded.
    double d = static_cast<double>(w.magnitude) * (w.negative ? -1.0 : 1.0);
    out.vt = vt;
    if (vt == VT_R4) out.fltVal = static_cast<float>(d); else out.dblVal = d;
  } else if ((src->vt == VT_R4 || src->vt == VT_R8) && (vt == VT_R4 || vt == VT_R8)) {
    double d = src->vt == VT_R4 ? src->fltVal : src->dblVal;
    out.vt = vt;
    if (vt == VT_R4) out.fltVal = static_cast<float>(d); else out.dblVal = d;
  } else {
    // Conversions from floating point to integer, and between strings and numbers, end here.
    return DISP_E_TYPEMISMATCH;
  }
  // Only now is the old value released, because src may be dst and had to be read first. The
  // assignment below then hands over what out owns.
  if (dst != src) VariantClear(dst); else VariantClear(const_cast<VARIANT*>(src));
  *dst = out;
  return S_OK;
}

VARIANT variant_i4(std::int32_t value) {
  VARIANT v;
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}

VARIANT variant_bool(bool value) {
  VARIANT v;
  v.vt = VT_BOOL;
  v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}

VARIANT variant_bstr(std::u16string_view text) {
  VARIANT v;
  v.vt = VT_BSTR;
  // The caller owns the string and releases it with VariantClear. If allocation fails, the variant
  // is still VT_BSTR with a null pointer, which bstr_text reads as empty.
  v.bstrVal = SysAllocStringLen(text.data(), static_cast<std::uint32_t>(text.size()));
  return v;
}

// ---------------------------------------------------------------- type libraries

namespace {

// The plain reference-counted objects of this file: one reference at birth,
// deleted with the last; they answer for IUnknown only.
template <class Interface>
class plain_object : public Interface {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown) {
      *out = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is kept in a local because refs_ is gone once the object has deleted itself.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 protected:
  // Virtual, so that delete this in Release also destroys the derived object's shared pointer.
  virtual ~plain_object() = default;

 private:
  // The first reference belongs to whoever receives the new object, which is why the creating
  // methods don't call AddRef.
  std::atomic<ULONG> refs_{1};
};

// A view of one interface in a library description. It shares ownership of the description, so it
// keeps working after the library is unregistered or replaced.
class static_type_info final : public plain_object<ITypeInfo> {
 public:
  static_type_info(std::shared_ptr<const type_library_description> lib, size_t index)
      : lib_(std::move(lib)), index_(index) {}

  const IID& guid() const override { return desc().iid; }

  // The result points into the shared description and is valid only while something, such as this
  // object, keeps that alive. Null means no function has this id.
  const FUNCDESC* find_function(DISPID id) const override {
    for (const auto& f : desc().functions) {
      if (f.memid == id) return &f;
    }
    return nullptr;
  }

  HRESULT GetIDsOfNames(const char16_t** names, unsigned count, DISPID* ids) override {
    if (names == nullptr || ids == nullptr || count == 0) return E_INVALIDARG;
    std::string name = code_page::from_utf16(names[0] ? std::u16string_view(names[0]) : std::u16string_view(),
                                             code_page::k_utf8);
    // All ids start as unknown, so the caller never reads leftovers when a name is not found.
    for (unsigned i = 0; i < count; ++i) ids[i] = -1;
    for (const auto& f : desc().functions) {
      if (f.name.size() == name.size() &&
          std::equal(f.name.begin(), f.name.end(), name.begin(), [](char a, char b) {
            // Case is folded byte by byte on the UTF-8 text, which suits ASCII names.
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        // With more than one name the call still fails, but the member's own id has been filled
        // in.
        ids[0] = f.memid;
        return count == 1 ? S_OK : DISP_E_UNKNOWNNAME;  // events take no named arguments
      }
    }
    return DISP_E_UNKNOWNNAME;
  }

  // Gives the variant type an argument must have. A plain user type is looked up among the
  // library's aliases and stays VT_USERDEFINED if absent. Behind a pointer or array it is not
  // looked up: a pointer to VT_I4 gives VT_BYREF | VT_I4, one to a user type VT_BYREF |
  // VT_USERDEFINED.
  VARTYPE resolve(const TYPEDESC& t) const override {
    auto alias = [this](const std::string& name) -> VARTYPE {
      auto it = lib_->aliases.find(name);
      return it == lib_->aliases.end() ? VT_USERDEFINED : it->second;
    };
    switch (t.vt) {
      case VT_USERDEFINED:
        return alias(t.user_type);
      case VT_PTR:
        if (t.inner_vt == VT_USERDEFINED) return static_cast<VARTYPE>(VT_BYREF | VT_USERDEFINED);
        return static_cast<VARTYPE>(VT_BYREF | t.inner_vt);
      case VT_SAFEARRAY:
        if (t.inner_vt == VT_USERDEFINED) return static_cast<VARTYPE>(VT_ARRAY | VT_USERDEFINED);
        return static_cast<VARTYPE>(VT_ARRAY | t.inner_vt);
      default:
        return t.vt;
    }
  }

 private:
  // index_ needs no check, as GetTypeInfoOfGuid passes a position it has just found and the
  // description is const.
  const type_library_description::interface_description& desc() const { return lib_->interfaces[index_]; }

  std::shared_ptr<const type_library_description> lib_;
  size_t index_;
};

class static_type_lib final : public plain_object<ITypeLib> {
 public:
  explicit static_type_lib(std::shared_ptr<const type_library_description> lib) : lib_(std::move(lib)) {}

  HRESULT GetTypeInfoOfGuid(REFIID iid, ITypeInfo** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    for (size_t i = 0; i < lib_->interfaces.size(); ++i) {
      if (lib_->interfaces[i].iid == iid) {
        *out = new static_type_info(lib_, i);
        return S_OK;
      }
    }
    return TYPE_E_ELEMENTNOTFOUND;
  }

 private:
  std::shared_ptr<const type_library_description> lib_;
};

struct type_lib_key {
  GUID libid;
  WORD major;
  WORD minor;
  // Orders by library, then by version, major before minor. Lookups need an exact version: asking
  // for 1.0 does not find 1.1.
  bool operator<(const type_lib_key& o) const {
    if (libid < o.libid) return true;
    if (o.libid < libid) return false;
    return std::pair(major, minor) < std::pair(o.major, o.minor);
  }
};

std::mutex g_typelib_mutex;
std::map<type_lib_key, std::shared_ptr<const type_library_description>>& type_libs() {
  // Built on first use and never destroyed, so the map can be used by static initialisers and
  // destructors elsewhere.
  static auto* m = new std::map<type_lib_key, std::shared_ptr<const type_library_description>>();
  return *m;
}

std::mutex g_class_mutex;
std::map<CLSID, class_factory>& classes() {
  static auto* m = new std::map<CLSID, class_factory>();
  return *m;
}

}  // namespace

void register_type_library(const GUID& libid, WORD major, WORD minor, type_library_description description) {
  std::lock_guard<std::mutex> lock(g_typelib_mutex);
  // Registering the same key again replaces the entry. Objects made from the old description keep
  // it through their shared pointers.
  type_libs()[{libid, major, minor}] = std::make_shared<const type_library_description>(std::move(description));
}

void unregister_type_library(const GUID& libid, WORD major, WORD minor) {
  std::lock_guard<std::mutex> lock(g_typelib_mutex);
  type_libs().erase({libid, major, minor});
}

HRESULT LoadRegTypeLib(const GUID& libid, WORD major, WORD minor, LCID, ITypeLib** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  std::shared_ptr<const type_library_description> lib;
  {
    std::lock_guard<std::mutex> lock(g_typelib_mutex);
    auto it = type_libs().find({libid, major, minor});
    if (it == type_libs().end()) return TYPE_E_LIBNOTREGISTERED;
    // This copy keeps the description alive after the lock is dropped, even if another thread
    // unregisters it meanwhile.
    lib = it->second;
  }
  *out = new static_type_lib(std::move(lib));
  return S_OK;
}

// ---------------------------------------------------------------- class registry

void register_class(const CLSID& clsid, class_factory factory) {
  std::lock_guard<std::mutex> lock(g_class_mutex);
  classes()[clsid] = std::move(factory);
}

void unregister_class(const CLSID& clsid) {
  std::lock_guard<std::mutex> lock(g_class_mutex);
  classes().erase(clsid);
}

bool is_class_registered(const CLSID& clsid) {
  std::lock_guard<std::mutex> lock(g_class_mutex);
  return classes().count(clsid) != 0;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, CLSCTX, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // The factory is copied and called outside the lock, so it may itself register classes or create
  // objects without deadlocking.
  class_factory factory;
  {
    std::lock_guard<std::mutex> lock(g_class_mutex);
    auto it = classes().find(clsid);
    if (it == classes().end()) return REGDB_E_CLASSNOTREG;
    factory = it->second;
  }
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  // An empty factory and one that returns null are both reported as out of memory.
  IUnknown* object = factory ? factory() : nullptr;
  if (object == nullptr) return E_OUTOFMEMORY;
  HRESULT hr = object->QueryInterface(iid, out);
  // Drops the factory's reference. On success the caller holds the one from QueryInterface; on
  // failure this lets go of the unwanted object.
  object->Release();
  return hr;
}

HRESULT OleRun(IUnknown* object) {
  if (object == nullptr) return E_INVALIDARG;
  com_ptr<IRunnableObject> runnable;
  // An object without IRunnableObject has nothing to start and counts as running.
  if (FAILED(object->QueryInterface(IID_IRunnableObject, runnable.put_void()))) return S_OK;
  return runnable->Run();
}

// ---------------------------------------------------------------- connection points

connection_point::~connection_point() { clear(); }

HRESULT connection_point::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (iid == IID_IUnknown || iid == IID_IConnectionPoint) {
    *out = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

HRESULT connection_point::GetConnectionInterface(IID* iid) {
  if (iid == nullptr) return E_POINTER;
  *iid = iid_;
  return S_OK;
}

HRESULT connection_point::Advise(IUnknown* sink, DWORD* cookie) {
  if (cookie == nullptr) return E_POINTER;
  *cookie = 0;
  if (sink == nullptr) return E_POINTER;
  IDispatch* dispatch = nullptr;
  // The sink must answer for the event interface with a pointer usable as IDispatch, since fire
  // calls Invoke through it. The reference obtained here is kept in sinks_ until Unadvise or
  // clear.
  if (FAILED(sink->QueryInterface(iid_, reinterpret_cast<void**>(&dispatch))) || dispatch == nullptr) {
    return CONNECT_E_CANNOTCONNECT;
  }
  DWORD c = next_cookie_++;
  // The "not advised" marker of sinks must never be handed out.
  if (c == disp_event_sink::k_not_advised) c = next_cookie_++;
  sinks_[c] = dispatch;
  *cookie = c;
  return S_OK;
}

HRESULT connection_point::Unadvise(DWORD cookie) {
  auto it = sinks_.find(cookie);
  if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
  IDispatch* d = it->second;
  // The entry goes before Release, which may run the sink's own code; a call back into this object
  // then no longer finds it.
  sinks_.erase(it);
  d->Release();
  return S_OK;
}

void connection_point::fire(DISPID id, const std::vector<VARIANT>& args) {
  // Handlers may advise or unadvise during the event, so the walk goes over a snapshot of cookies.
  // A sink removed by an earlier handler is skipped, and one added meanwhile waits for the next
  // event.
  std::vector<DWORD> cookies;
  for (const auto& [c, d] : sinks_) cookies.push_back(c);
  for (DWORD c : cookies) {
    auto it = sinks_.find(c);
    if (it == sinks_.end()) continue;
    IDispatch* d = it->second;
    // Each sink gets its own copy, last argument first, as Invoke expects.
    std::vector<VARIANT> reversed(args.size());
    // For arguments a, b, c the array becomes c, b, a. The caller keeps ownership of args.
    for (size_t i = 0; i < args.size(); ++i) VariantCopy(&reversed[args.size() - 1 - i], &args[i]);
    DISPPARAMS params;
    params.rgvarg = reversed.empty() ? nullptr : reversed.data();
    params.cArgs = static_cast<unsigned>(reversed.size());
    // Holds the sink through the call, as its handler may unadvise itself and drop the reference
    // in sinks_.
    d->AddRef();
    // The result is ignored, so a failing sink doesn't keep the event from the others.
    d->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
    d->Release();
    for (auto& v : reversed) VariantClear(&v);
  }
}

void connection_point::clear() {
  // The map is emptied before the releases, so code they trigger sees no connections left.
  auto sinks = std::move(sinks_);
  sinks_.clear();
  for (auto& [c, d] : sinks) d->Release();
}

// ---------------------------------------------------------------- dispatch event sinks

event_type_info_cache::~event_type_info_cache() { reset(); }

ITypeInfo* event_type_info_cache::get(const GUID& libid, WORD major, WORD minor, const IID& iid, LCID lcid) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The arguments matter only while nothing is cached. One cache must therefore serve a single
  // event interface until reset is called.
  if (info_ == nullptr) {
    com_ptr<ITypeLib> lib;
    // A failure is not remembered, so a library registered later is found on the next call.
    if (FAILED(LoadRegTypeLib(libid, major, minor, lcid, lib.put()))) return nullptr;
    if (FAILED(lib->GetTypeInfoOfGuid(iid, &info_))) {
      info_ = nullptr;
      return nullptr;
    }
  }
  // The cache keeps its own reference, and this one is for the caller to release.
  info_->AddRef();
  return info_;
}

void event_type_info_cache::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (info_ != nullptr) info_->Release();
  info_ = nullptr;
}

namespace {

// The component's connection point of the outgoing interface `iid`.
HRESULT find_connection_point(IUnknown* component, const IID& iid, com_ptr<IConnectionPoint>& point) {
  com_ptr<IConnectionPointContainer> container;
  HRESULT hr = component->QueryInterface(IID_IConnectionPointContainer, container.put_void());
  if (FAILED(hr)) return hr;
  return container->FindConnectionPoint(iid, point.put());
}

}  // namespace

HRESULT disp_event_sink::advise(IUnknown* component) {
  if (component == nullptr) return E_POINTER;
  // There is room for one cookie only, so a second connection would make the first impossible to
  // undo.
  if (cookie_ != k_not_advised) return E_FAIL;
  com_ptr<IConnectionPoint> point;
  HRESULT hr = find_connection_point(component, event_iid_, point);
  if (FAILED(hr)) return hr;
  DWORD cookie = 0;
  hr = point->Advise(static_cast<IDispatch*>(this), &cookie);
  if (FAILED(hr)) return hr;
  cookie_ = cookie;
  return S_OK;
}

// component must be the one given to advise, as the cookie means something only to that connection
// point. Without a connection this returns S_FALSE, even for a null component.
HRESULT disp_event_sink::unadvise(IUnknown* component) {
  if (cookie_ == k_not_advised) return S_FALSE;
  if (component == nullptr) return E_POINTER;
  com_ptr<IConnectionPoint> point;
  HRESULT hr = find_connection_point(component, event_iid_, point);
  if (FAILED(hr)) return hr;
  hr = point->Unadvise(cookie_);
  // On failure the cookie stays, so the sink still counts as connected and the call can be
  // repeated.
  if (SUCCEEDED(hr)) cookie_ = k_not_advised;
  return hr;
}

HRESULT disp_event_sink::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // Answering for event_iid_ with the IDispatch pointer is what lets connection_point::Advise
  // accept this sink.
  if (iid == IID_IUnknown || iid == IID_IDispatch || iid == event_iid_) {
    *out = static_cast<IDispatch*>(this);
    return S_OK;
  }
  return E_NOINTERFACE;
}

HRESULT disp_event_sink::GetTypeInfoCount(unsigned* count) {
  if (count == nullptr) return E_POINTER;
  *count = 1;
  return S_OK;
}

HRESULT disp_event_sink::GetTypeInfo(unsigned index, LCID lcid, ITypeInfo** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (index != 0) return DISP_E_BADINDEX;
  *out = cache_.get(libid_, major_, minor_, event_iid_, lcid);
  // A missing library and a library without this interface give the same error.
  return *out != nullptr ? S_OK : TYPE_E_LIBNOTREGISTERED;
}

HRESULT disp_event_sink::GetIDsOfNames(REFIID, const char16_t** names, unsigned count, LCID lcid, DISPID* ids) {
  com_ptr<ITypeInfo> info(cache_.get(libid_, major_, minor_, event_iid_, lcid));
  if (!info) return TYPE_E_LIBNOTREGISTERED;
  return info->GetIDsOfNames(names, count, ids);
}

// Finds the event's entry, checks and converts the arguments against the type library, then calls
// the handler. Events that have no entry, no description or too many parameters are dropped with
// S_OK; a wrong count or type is an error.
HRESULT disp_event_sink::Invoke(DISPID id, REFIID, LCID lcid, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                                unsigned* arg_err) {
  if (result != nullptr) VariantInit(result);
  const event_entry* entry = nullptr;
  for (const auto& e : event_map()) {
    // The first matching entry wins, and entries with a non-zero control_id are passed over.
    if (e.control_id == 0 && e.iid == event_iid_ && e.dispid == id) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) return S_OK;

  com_ptr<ITypeInfo> info(cache_.get(libid_, major_, minor_, event_iid_, lcid));
  if (!info) return S_OK;  // the library is missing: the event is dropped
  const FUNCDESC* func = info->find_function(id);
  if (func == nullptr) return S_OK;
  if (func->params.size() > k_max_params) return S_OK;

  size_t n = func->params.size();
  unsigned given = params == nullptr ? 0 : params->cArgs;
  // The count must match exactly, as there are no optional or default arguments.
  if (given != n || (n > 0 && params->rgvarg == nullptr)) return DISP_E_BADPARAMCOUNT;

  std::vector<VARIANT> args(n);
  for (size_t i = 0; i < n; ++i) {
    // Undoes the reversed order: with three parameters, the first is read from rgvarg[2].
    const VARIANT& src = params->rgvarg[n - 1 - i];
    VARTYPE want = info->resolve(func->params[i]);
    HRESULT hr = S_OK;
    if (want == VT_VARIANT || (want & (VT_BYREF | VT_ARRAY)) != 0 || want == VT_USERDEFINED) {
      // Passed along as received: the handler knows the shape of these.
      if ((want & (VT_BYREF | VT_ARRAY)) != 0 && src.vt != want) hr = DISP_E_TYPEMISMATCH;
      // For a by-reference argument only the pointer is copied, so what a handler writes through
      // it reaches the sender's variable.
      if (SUCCEEDED(hr)) hr = VariantCopy(&args[i], &src);
    } else {
      // A sender may use another numeric type: VT_I2 is widened for a VT_I4 parameter, and a value
      // out of range is refused.
      hr = VariantChangeType(&args[i], &src, 0, want);
    }
    if (FAILED(hr)) {
      // The position reported is the one in rgvarg, so a bad first argument of three is number 2.
      if (arg_err != nullptr) *arg_err = static_cast<unsigned>(n - 1 - i);
      // Releases the arguments converted so far; the remaining ones are still empty.
      for (auto& v : args) VariantClear(&v);
      return DISP_E_TYPEMISMATCH;
    }
  }
  // The handler sees the arguments in declared order and only borrows them. They are cleared right
  // after, so a string or object it wants to keep must be copied or given a reference.
  entry->call(args);
  for (auto& v : args) VariantClear(&v);
  return S_OK;
}
