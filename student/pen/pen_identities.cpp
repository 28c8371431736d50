// Identities of the pen streaming component and its event declarations.
#include "student/pen/pen_identities.h"

#include <cstdlib>

namespace pen_ids {
namespace {

// Builds the component's identities from text during static initialization, and describes its
// event interface in memory on each type_library() call. Small helpers supply the parameter types,
// and event() joins them with a number and a name. The order of parameters declared here is the
// order in which the sink's handlers index their arguments, so the two must change together.
GUID parse(const char* text) {
  auto g = guid_from_string(text);
  if (!g) std::abort();  // a malformed built-in identity is a build fault
  return *g;
}

TYPEDESC text() { return {VT_BSTR, VT_EMPTY, {}}; }
TYPEDESC word() { return {VT_I4, VT_EMPTY, {}}; }
// Pen positions are declared through an alias of a 32-bit integer.
TYPEDESC position() { return {VT_USERDEFINED, VT_EMPTY, "PenPosition"}; }
TYPEDESC flag() { return {VT_BOOL, VT_EMPTY, {}}; }

FUNCDESC event(DISPID id, const char* name, std::vector<TYPEDESC> params) {
  FUNCDESC f;
  f.memid = id;
  f.name = name;
  f.params = std::move(params);
  return f;
}

}  // namespace

// These are set at run time, so static initializers in other source files must not rely on them.
const CLSID CLSID_PenGenericStreamer = parse("{1F3CCB46-9130-4FCD-9134-ABD4719B917F}");
const IID IID_IPenGenericStreamer = parse("{62054E91-F9D3-4739-8721-E43FBB2DD881}");
const IID DIID_IPenGenericStreamerEvents = parse("{00FA2A83-9F43-4BE3-89A2-B7527ACA676C}");
const GUID LIBID_PenGenericStreamer = parse("{30A4CE12-F26A-4F00-ADBC-5CFD5DA4ED4D}");

type_library_description type_library() {
  type_library_description lib;
  lib.name = "PenGenericStreamer";
  // The key must match the name position() uses; it is what ties pen positions to VT_I4, the type
  // the sink reads.
  lib.aliases["PenPosition"] = VT_I4;
  type_library_description::interface_description events;
  events.iid = DIID_IPenGenericStreamerEvents;
  events.name = "IPenGenericStreamerEvents";
  // Positions count from 0: in OnPenCoord the second text() is argument 4, and in OnPenDown flag()
  // is argument 10.
  events.functions = {
      event(k_event_connected, "OnPenConnected", {text(), word(), word(), word(), word(), word()}),
      event(k_event_disconnected, "OnPenDisconnected", {text(), word(), word(), word()}),
      event(k_event_coord, "OnPenCoord",
            {text(), word(), word(), word(), text(), position(), position(), word(), word()}),
      event(k_event_up, "OnPenUp", {text(), word(), word(), word(), word(), word()}),
      event(k_event_info, "OnPenInfo",
            {text(), word(), word(), word(), word(), text(), text(), text(), text(), text(), word(), word()}),
      event(k_event_down, "OnPenDown",
            {text(), word(), word(), word(), word(), word(), word(), word(), word(), word(), flag()}),
      event(k_event_tick, "OnStreamTick", {word(), word(), word(), word()}),
  };
  lib.interfaces.push_back(std::move(events));
  return lib;
}

}  // namespace pen_ids
