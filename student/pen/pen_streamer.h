// Our pen streaming component: reads the pen service's events from its Unix
// socket and raises them as dispatch events on the thread that created it.
// That thread's message loop watches the socket; nothing there blocks.
#pragma once

#include "platform/component.h"

// The interface asked of the component after creation. Its sixth own
// operation (slot 12 after IUnknown and IDispatch) starts the stream.
struct IPenGenericStreamer : IDispatch {
  virtual HRESULT GetVersion(BSTR* version) = 0;
  virtual HRESULT IsPenConnected(VARIANT_BOOL* connected) = 0;
  virtual HRESULT GetServicePath(BSTR* path) = 0;
  // Where to find the pen service; only before StartStream (E_FAIL after).
  virtual HRESULT SetServicePath(BSTR path) = 0;
  virtual HRESULT StopStream() = 0;
  // Starts connecting to the pen service and delivering events; S_FALSE when
  // already started. A missing service is no failure: the component keeps
  // trying and the pen "connects" once the service appears.
  virtual HRESULT StartStream() = 0;

 protected:
  ~IPenGenericStreamer() = default;
};

// Registers the pen streamer class and its type library under the identities the
// pen window asks for (what installing the pen driver does). Idempotent; any thread.
void register_pen_streamer();
// Removes both again (for tests of a machine without the pen driver).
void unregister_pen_streamer();

// Creation, every call and the release of the last reference happen on one
// thread, whose message loop delivers the events (the user-interface thread).
// The socket path comes from settings::pen_socket_path() at creation.
//
// What the component reports, in terms of the event declarations:
//   connect    -> 1  (pen, 0, 0, 0, 0, 0)
//   disconnect -> 2  (pen, 0, 0, 0); also raised when the service goes away
//                     while the pen is connected
//   down       -> 11 (pen, t, 0, 0, 0, 0, 0, 0, 0, 0, true)
//   coord      -> 3  (pen, t, force, sequence number in the stroke, page, x, y, 0, 0)
//   up         -> 4  (pen, t, points in the stroke, 0, 0, 0)
//   info       -> 5  (pen, 0, 0, 0, 0, text, "", "", "", "", 0, 0)
//   tick       -> 13 (a, b, c, d)
// The service must run as the same user (or root); another peer is refused.
