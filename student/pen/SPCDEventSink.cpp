// Event table of the pen sink and the conversions its handlers make.
#include "student/pen/SPCDEventSink.h"

#include <cstdio>

#include "common/UtilsEx.h"
#include "student/pen/pen_identities.h"

namespace {

// Turns each dispatch event of the pen component into a call of the listener. The constructor
// hands the base class the event interface, the type library and its version, and a process-wide
// cache, then fills a table that ties each event number to a handler. A handler receives the
// arguments as a vector, reads them by position through small typed readers, and calls the
// listener if one is set.
event_type_info_cache& type_info_cache() {
  static event_type_info_cache cache;
  return cache;
}

// Arguments by position; one the declarations lack reads as empty or 0.
std::u16string text_of(const std::vector<VARIANT>& a, size_t i) {
  // The type is checked before the union member is read, so an argument of another type also gives
  // the empty string.
  return i < a.size() && a[i].vt == VT_BSTR ? bstr_text(a[i].bstrVal) : std::u16string();
}

std::int32_t word_of(const std::vector<VARIANT>& a, size_t i) { return i < a.size() && a[i].vt == VT_I4 ? a[i].lVal : 0; }

bool flag_of(const std::vector<VARIANT>& a, size_t i) { return i < a.size() && a[i].vt == VT_BOOL && a[i].boolVal != 0; }

}  // namespace

SPCDEventSink::SPCDEventSink()
    : disp_event_sink(pen_ids::DIID_IPenGenericStreamerEvents, pen_ids::LIBID_PenGenericStreamer, pen_ids::k_lib_major,
                      pen_ids::k_lib_minor, type_info_cache()) {
  const IID& iid = pen_ids::DIID_IPenGenericStreamerEvents;
  auto bind = [this](void (SPCDEventSink::*f)(const std::vector<VARIANT>&)) {
    return [this, f](const std::vector<VARIANT>& a) { (this->*f)(a); };
  };
  // Each bound handler captures this sink's address, so the table is valid only for the object
  // that built it.
  map_ = {
      {0, iid, pen_ids::k_event_connected, bind(&SPCDEventSink::on_connected)},
      {0, iid, pen_ids::k_event_disconnected, bind(&SPCDEventSink::on_disconnected)},
      {0, iid, pen_ids::k_event_coord, bind(&SPCDEventSink::on_coord)},
      {0, iid, pen_ids::k_event_up, bind(&SPCDEventSink::on_up)},
      {0, iid, pen_ids::k_event_info, bind(&SPCDEventSink::on_info)},
      {0, iid, pen_ids::k_event_down, bind(&SPCDEventSink::on_down)},
      {0, iid, pen_ids::k_event_tick, bind(&SPCDEventSink::on_tick)},
  };
}

void SPCDEventSink::reset_type_info_cache() { type_info_cache().reset(); }

void SPCDEventSink::on_connected(const std::vector<VARIANT>& a) {
  if (listener_ != nullptr) listener_->penConnected(text_of(a, 0));
}

void SPCDEventSink::on_disconnected(const std::vector<VARIANT>& a) {
  if (listener_ != nullptr) listener_->penDisConnected(text_of(a, 0));
}

void SPCDEventSink::on_coord(const std::vector<VARIANT>& a) {
  // Leaves before the page text is converted when nobody listens.
  if (listener_ == nullptr) return;
  // Positions follow the OnPenCoord declaration: 4 is the page, 5 and 6 are x and y. Text argument
  // 0 is not passed on. word_of accepts VT_I4 alone, so x and y must arrive with their alias
  // already resolved, or they read as 0.
  std::string page = wide_to_ansi(text_of(a, 4));
  listener_->penCoord(word_of(a, 1), word_of(a, 2), word_of(a, 3), page, word_of(a, 5), word_of(a, 6), word_of(a, 7),
                      word_of(a, 8));
}

void SPCDEventSink::on_up(const std::vector<VARIANT>& a) {
  if (listener_ != nullptr) {
    listener_->penUp(word_of(a, 1), word_of(a, 2), word_of(a, 3), word_of(a, 4), word_of(a, 5));
  }
}

void SPCDEventSink::on_info(const std::vector<VARIANT>&) {}

void SPCDEventSink::on_down(const std::vector<VARIANT>& a) {
  if (listener_ != nullptr) {
    // The flag is the eleventh declared parameter, hence index 10; words 5 to 9 are not passed on.
    listener_->penDown(word_of(a, 1), word_of(a, 2), word_of(a, 3), word_of(a, 4),
                       flag_of(a, 10));
  }
}

void SPCDEventSink::on_tick(const std::vector<VARIANT>&) {
  std::fputs("-----------------------------------\n", stdout);
  std::fflush(stdout);
}
