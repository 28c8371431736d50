// Today's lessons as cards in the main window's schedule list: the list from
// the web service's answer, each card's size and entry button, the hover and
// focus look, and the note on a card being entered.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/toolkit/UIlib.h"
#include "student/global_data.h"

// User-interface thread only. Holds no control of its own: the list and the
// spacer belong to the main window's skin and live as long as its window.
class lesson_cards {
 public:
  // The schedule list and the spacer above it (either may be null: the skin
  // lacks it); `pm` is the main window's paint manager.
  void attach(CPaintManagerUI& pm, CListUI* list, CControlUI* spacer);

  // Shows the lesson-list answer: false (list emptied) when there is no list
  // or the request was not sent; otherwise true, after asking for the page
  // that fits (`select_page` with 0 for no lessons or an unreadable answer,
  // 1 for the schedule).
  bool show(bool sent, const std::string& response, const std::function<void(int)>& select_page);
  // Appends one card for `lesson` (entry button "btnEntry<index>") at the
  // card width `card_width`.
  void add(const lesson_info& lesson, int index, int card_width);
  void set_entry_buttons_enabled(bool enabled);
  // The mouse (or the focus) entered or left a card.
  void hover(CControlUI* element, bool enter);
  // The entered lesson's card says so (`note`) until the next page.
  void show_entering(int index, const std::u16string& note = u"正在进入课堂…");
  // A control of the list (a card), for dispatching its notifications.
  bool is_card(const CControlUI* control) const { return list_ && control && control->GetParent() == list_; }

  // The card width for the widest lesson name, and the spacer on each side of
  // a card of that width in the 736-pixel row.
  static int card_width_for(int widest_name);
  static int card_spacer_for(int card_width);

 private:
  CPaintManagerUI* pm_ = nullptr;
  CListUI* list_ = nullptr;
  CControlUI* spacer_ = nullptr;
  std::vector<CButtonUI*> entry_buttons_;
};
