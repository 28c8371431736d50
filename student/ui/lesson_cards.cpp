// The schedule's lesson cards.
#include "student/ui/lesson_cards.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstdint>

#include "common/UtilsEx.h"
#include "common/iHttpRequest.h"
#include "common/json_reader.h"
#include "student/ui/text_measure.h"

namespace {

// The spacers of a schedule card are reckoned in a 736-pixel row; the skin's
// row is wider by the card's two 84-pixel side columns, so the card's middle
// gets the measured width.
constexpr int k_schedule_row = 736;
constexpr int k_min_name_width = 125;
constexpr int k_card_extra = 50;
// The spacer above a schedule of exactly one lesson, so the card sits mid-page.
constexpr int k_single_lesson_spacer = 89;

const char16_t* k_enter_image = u"main/enter.png";
const char16_t* k_enter_hover_image = u"main/enter_hover.png";

}  // namespace

void lesson_cards::attach(CPaintManagerUI& pm, CListUI* list, CControlUI* spacer) {
  pm_ = &pm;
  list_ = list;
  spacer_ = spacer;
}

int lesson_cards::card_width_for(int widest_name) { return std::max(widest_name, k_min_name_width) + k_card_extra; }

int lesson_cards::card_spacer_for(int card_width) {
  int w = card_width > k_schedule_row ? k_schedule_row - 2 : card_width;
  return (k_schedule_row - w) / 2;
}

bool lesson_cards::show(bool sent, const std::string& response, const std::function<void(int)>& select_page) {
  if (!list_) return false;
  list_->RemoveAll();
  entry_buttons_.clear();
  auto* data = global_data::instance();
  if (!sent) {
    LOG(ERROR) << "获取课程列表失败";
    return false;
  }
  // A list that cannot be read leaves the previous one in global_data, which
  // must not be shown as today's.
  if (!parse_json(response) || !data->parse_lessons(response)) {
    LOG(ERROR) << "解析失败: " << answer_excerpt(response);
    select_page(0);
    return true;
  }

  LOG(INFO) << "课程列表 ";
  std::vector<lesson_info> lessons = data->lessons;
  if (spacer_) spacer_->SetFixedHeight(0);
  if (lessons.empty()) {
    LOG(WARNING) << "课程列表 空";
    select_page(0);
    return true;
  }
  if (lessons.size() == 1 && spacer_) spacer_->SetFixedHeight(k_single_lesson_spacer);

  QFont font = make_text_font(26);
  int widest = 0;
  for (const auto& lesson : lessons) {
    widest = std::max(widest, static_cast<int>(measure_text_width(font, lesson.lessonName)));
  }
  int card_width = card_width_for(widest);
  for (size_t i = 0; i < lessons.size(); ++i) {
    const auto& lesson = lessons[i];
    LOG(INFO) << lesson.lessonName << " " << lesson.classId << " " << lesson.roomId;
    add(lesson, static_cast<int>(i), card_width);
  }
  select_page(1);
  return true;
}

void lesson_cards::add(const lesson_info& lesson, int index, int card_width) {
  if (!list_) return;
  int spacer = card_spacer_for(card_width);

  auto* element = new CListContainerElementUI;
  element->SetAttributeList(u"height=\"110\" padding=\"2, 2, 2, 2\" bordersize=\"0\" bordercolor=\"#ffffc64e\"");
  // The row is wider than the card the pupil sees: the focus ring goes round the card.
  element->SetFocusRingPart(u"topmostborder");
  auto* row = new CHorizontalLayoutUI;
  element->Add(row);

  auto* left = new CControlUI;
  left->SetAttributeList(u"bordersize=\"0\" bordercolor=\"#ffff0000\" width=\"250\"");
  left->SetFixedWidth(spacer);
  row->Add(left);

  auto* card = new CHorizontalLayoutUI;
  card->SetAttributeList(u"name=\"topmostborder\" bordersize=\"0\" bordercolor=\"#ffffc64e\" borderround=\"15,15\"");
  // The card's face; the attributes above give only its border.
  card->SetBkColor(0xFFFFFFFFu);
  row->Add(card);

  auto* icon = new CControlUI;
  icon->SetFixedWidth(84);
  icon->SetBkImage(u"file='main/lesson.png' dest='20,29,64,77'");
  card->Add(icon);

  auto* middle = new CVerticalLayoutUI;
  card->Add(middle);
  middle->Add(new CControlUI);
  auto* name_row = new CHorizontalLayoutUI;
  name_row->SetFixedHeight(30);
  middle->Add(name_row);
  name_row->Add(new CControlUI);
  auto* name = new CLabelUI;
  name->SetAutoCalcWidth(true);
  name->SetFont(2);
  name->SetText(ansi_to_wide(lesson.lessonName));
  name->SetAttributeList(u"textcolor=\"#ff4e342c\" bordersize=\"0\" bordercolor=\"#ffff0000\" align=\"center\" ");
  name_row->Add(name);
  name_row->Add(new CControlUI);
  auto* gap = new CControlUI;
  gap->SetFixedHeight(10);
  middle->Add(gap);
  auto* time_row = new CHorizontalLayoutUI;
  middle->Add(time_row);
  time_row->Add(new CControlUI);
  auto* time = new CLabelUI;
  time->SetAutoCalcWidth(true);
  time->SetFont(0);
  time->SetText(start_time_text(lesson.startTime));
  time->SetAttributeList(u"textcolor=\"#ffa09992\" bordersize=\"0\" bordercolor=\"#ffff0000\" align=\"center\" ");
  time_row->Add(time);
  time_row->Add(new CControlUI);
  middle->Add(new CControlUI);

  auto* right_column = new CVerticalLayoutUI;
  right_column->SetFixedWidth(84);
  card->Add(right_column);
  right_column->Add(new CControlUI);
  auto* button_row = new CHorizontalLayoutUI;
  right_column->Add(button_row);
  auto* before = new CControlUI;
  before->SetFixedWidth(40);
  button_row->Add(before);
  auto* entry = new CButtonUI;
  entry->SetAttributeList(
      u"name=\"btnEntry" + ansi_to_wide(std::to_string(index)) +
      u"\" width=\"24\" height=\"24\" textcolor=\"#FF9f9992\" disabledtextcolor=\"#FFA7A6AA\" align=\"center\" "
      u"normalimage=\"main/enter.png\" hotimage=\"main/enter_hover.png\"");
  entry->SetTag(static_cast<std::uintptr_t>(index));
  // The card itself takes the keyboard; the arrow is named for screen readers.
  entry->SetTabStop(false);
  entry->SetToolTip(u"进入课堂");
  button_row->Add(entry);
  auto* after = new CControlUI;
  after->SetFixedWidth(20);
  button_row->Add(after);
  right_column->Add(new CControlUI);

  auto* right = new CControlUI;
  right->SetAttributeList(u"bordersize=\"0\" bordercolor=\"#ffff0000\" width=\"250\"");
  right->SetFixedWidth(spacer);
  row->Add(right);

  entry_buttons_.push_back(entry);
  list_->Add(element);
}

void lesson_cards::set_entry_buttons_enabled(bool enabled) {
  for (CButtonUI* b : entry_buttons_) b->SetEnabled(enabled);
}

void lesson_cards::hover(CControlUI* element, bool enter) {
  auto* item = dynamic_cast<CListContainerElementUI*>(element);
  if (!item) return;
  if (enter) item->Select(true);
  if (CControlUI* card = pm_->FindSubControlByName(item, u"topmostborder")) card->SetBorderSize(enter ? 2 : 0);
  if (auto* button = dynamic_cast<CButtonUI*>(pm_->FindSubControlByClass(item, u"ButtonUI", 0))) {
    button->SetNormalImage(enter ? k_enter_hover_image : k_enter_image);
  }
}

void lesson_cards::show_entering(int index, const std::u16string& note) {
  // The card's time line says that the lesson is being entered; the next
  // page change (the list is rebuilt before it is shown again) ends it.
  if (!list_ || index < 0 || index >= list_->GetCount()) return;
  if (CControlUI* time = pm_->FindSubControlByClass(list_->GetItemAt(index), u"LabelUI", 1)) {
    time->SetText(note);
  }
}
