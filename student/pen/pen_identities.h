// Identities of the pen streaming component and the type description of its events.
#pragma once

#include "platform/component.h"

namespace pen_ids {

// The pen streamer class; what it is asked for after creation; its outgoing
// event interface; and the type library describing those events.
extern const CLSID CLSID_PenGenericStreamer;
extern const IID IID_IPenGenericStreamer;
extern const IID DIID_IPenGenericStreamerEvents;
extern const GUID LIBID_PenGenericStreamer;
constexpr WORD k_lib_major = 1;
constexpr WORD k_lib_minor = 3;

// DISPIDs of the event interface.
constexpr DISPID k_event_connected = 1;
constexpr DISPID k_event_disconnected = 2;
constexpr DISPID k_event_coord = 3;
constexpr DISPID k_event_up = 4;
constexpr DISPID k_event_info = 5;
constexpr DISPID k_event_down = 11;
constexpr DISPID k_event_tick = 13;

// The event interface as the type library `PenGenericStreamer` declares it.
type_library_description type_library();

}  // namespace pen_ids
