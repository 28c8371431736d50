// The sink of the pen component's events: turns each dispatch event into a
// call of the listener.
#pragma once

#include "platform/component.h"
#include "student/pen/ISPCDEventSinkListener.h"

// Embedded in its owner and never reference counted (AddRef/Release report 1);
// it must stay alive while advised. cookie() reads 0xFEFEFEFE while not
// subscribed. Events are handled on the thread that owns the component (the
// user-interface thread). The event declarations come from the type library
// `PenGenericStreamer` 1.3, loaded once per process on first need; while it
// is not registered every event is dropped.
class SPCDEventSink final : public disp_event_sink {
 public:
  SPCDEventSink();

  // Not owned; null stops delivery.
  void set_listener(ISPCDEventSinkListener* listener) { listener_ = listener; }
  ISPCDEventSinkListener* listener() const { return listener_; }

  // Forgets the process-wide cached type information (tests that register
  // and remove the library).
  static void reset_type_info_cache();

 protected:
  const std::vector<event_entry>& event_map() const override { return map_; }

 private:
  void on_connected(const std::vector<VARIANT>& a);
  void on_disconnected(const std::vector<VARIANT>& a);
  void on_coord(const std::vector<VARIANT>& a);
  void on_up(const std::vector<VARIANT>& a);
  void on_info(const std::vector<VARIANT>& a);
  void on_down(const std::vector<VARIANT>& a);
  void on_tick(const std::vector<VARIANT>& a);

  ISPCDEventSinkListener* listener_ = nullptr;
  std::vector<event_entry> map_;
};
