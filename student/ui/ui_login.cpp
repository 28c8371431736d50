// The login window's sign-in, its error display and its enabling rules.
#include "student/ui/ui_login.h"

#include <glog/logging.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <json/json.h>
#pragma GCC diagnostic pop

#include <QEvent>
#include <QLineEdit>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "common/Configure.h"
#include "common/UtilsEx.h"
#include "common/file_md5.h"
#include "common/json_reader.h"
#include "common/iHttpRequest.h"
#include "platform/settings.h"
#include "student/global_data.h"
#include "student/startup_values.h"
#include "student/ui/text_measure.h"

namespace {

// The error line's room: the window grows by this much while it is shown.
constexpr int k_error_line_height = 20;
// A phone number has 11 digits.
constexpr size_t k_phone_length = 11;
// Under the phone box when the number is too short, under the password box when it is empty.
const char16_t* k_phone_too_short = u"请输入11位手机号";
const char16_t* k_password_missing = u"请输入密码";
// The error line's widest text; a longer one is cut (the window is 380 wide,
// its border, the line's mark and a margin take the rest).
constexpr int k_error_line_width = 350;
// The sign-in's whole exchange; the service may be slow, not silent for longer.
constexpr std::chrono::seconds k_sign_in_limit{15};
const char16_t* k_signing_in_text = u"正在登录…";

const char16_t* k_phone_normal = u"login/phone_input_nor.png";
const char16_t* k_phone_wrong = u"login/phone_x.png";
const char16_t* k_password_normal = u"login/pwd_input_nor.png";
const char16_t* k_password_wrong = u"login/key_x.png";

// What the pupil typed over the placeholder, from the selection (or the
// cursor) the edit started from: the edit replaced that span of the
// placeholder. Typing after it, before it or over a selection of it (tabbing
// into the box selects it all) keeps exactly the typed characters, even "*";
// deleting leaves nothing.
std::u16string typed_over(const std::u16string& now, const std::u16string& placeholder, int selection_start,
                          int selection_length, int cursor) {
  size_t from = static_cast<size_t>(selection_start >= 0 && selection_length > 0 ? selection_start : cursor);
  size_t to = from + static_cast<size_t>(selection_start >= 0 && selection_length > 0 ? selection_length : 0);
  if (from > placeholder.size() || to > placeholder.size()) return {};
  size_t kept = placeholder.size() - (to - from);
  if (now.size() <= kept) return {};
  if (now.compare(0, from, placeholder, 0, from) != 0 ||
      now.compare(now.size() - (placeholder.size() - to), std::u16string::npos, placeholder, to) != 0) {
    return {};  // not an edit of the placeholder: start over
  }
  return now.substr(from, now.size() - kept);
}

// An input method's commit moves the cursor, and says so, before the box
// reports the new text: the caret is taken before the commit and held until it
// is through, as for key presses.
class caret_hold : public QObject {
 public:
  caret_hold(QObject* parent, std::function<void()> remember, bool* held)
      : QObject(parent), remember_(std::move(remember)), held_(held) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::InputMethod || *held_) return false;
    remember_();
    *held_ = true;
    watched->event(event);
    *held_ = false;
    remember_();
    return true;
  }

 private:
  std::function<void()> remember_;
  bool* held_;
};

}  // namespace

const std::u16string ui_login::k_remembered_placeholder = u"********";

ui_login::~ui_login() {
  for (auto& c : caret_watch_) QObject::disconnect(c);
  delete caret_hold_;  // it refers to this window; the box may outlive it
}

void ui_login::OnFinalMessage(HWND) {
  // A sign-in still waiting ends now; nothing comes back to a window that is gone.
  work_.stop();
  delete this;
}

void ui_login::InitWindow() {
  LOG(ERROR) << "login1";
  SetWindowText(u"登录");
  auto& pm = m_PaintManager;
  btn_close_ = pm.FindControlAs<CButtonUI>(u"btnClose");
  btn_login_ = pm.FindControlAs<CButtonUI>(u"btnLogin");
  err_tip_ = pm.FindControlAs<CLabelUI>(u"errTip");
  err_tip_layout_ = pm.FindControl(u"errTipLayout");
  lb_tel_error_ = pm.FindControlAs<CLabelUI>(u"lbTelError");
  lb_pwd_error_ = pm.FindControlAs<CLabelUI>(u"lbPwdError");
  account_ = pm.FindControlAs<CEditUI>(u"account");
  password_ = pm.FindControlAs<CEditUI>(u"password");
  remember_ = pm.FindControlAs<COptionUI>(u"remember");
  if (!btn_login_ || !err_tip_ || !err_tip_layout_ || !account_ || !password_ || !remember_) {
    LOG(ERROR) << "ui_login.xml lacks a control of the login window";
  }

  if (err_tip_layout_) err_tip_layout_->SetVisible(false);
  if (password_) {
    password_->SetPasswordMode(true);
    password_->SetPasswordChar(u'*');
  }
  startup_values::set_notification_window(GetHWND());
  work_.set_window(GetHWND());
  LOG(ERROR) << "login2";

  Configure* cfg = Configure::instance();
  bool remember = cfg->remember();
  if (remember_) remember_->Selected(remember);
  if (account_) account_->SetText(cfg->name());
  // Only the digest is kept: a placeholder stands for the password until the
  // pupil edits the box.
  remembered_digest_ = remember ? cfg->remembered_digest() : std::string();
  if (password_ && !remembered_digest_.empty()) password_->SetText(k_remembered_placeholder);
  if (QLineEdit* line = password_ && password_->widget() ? password_->widget()->findChild<QLineEdit*>() : nullptr) {
    // Qt reports an edit before the selection and cursor it changes, so this
    // holds the state the edit started from when "textchanged" arrives.
    auto remember_caret = [this, line] {
      if (caret_held_) return;
      password_caret_ = caret{line->selectionStart(), line->selectionLength(), line->cursorPosition()};
    };
    remember_caret();
    caret_watch_[0] = QObject::connect(line, &QLineEdit::selectionChanged, line, remember_caret);
    caret_watch_[1] = QObject::connect(line, &QLineEdit::cursorPositionChanged, line, remember_caret);
    caret_hold_ = new caret_hold(line, remember_caret, &caret_held_);
    line->installEventFilter(caret_hold_);
  }

  if (btn_login_ && account_ && password_) {
    btn_login_->SetEnabled(!account_->GetText().empty() && !password_->GetText().empty());
  }
  GetWindowRect(GetHWND(), &base_rect_);
  sign_in_attempted_ = false;
  // The pupil starts typing the phone number at once.
  if (account_) account_->SetFocus();
  LOG(ERROR) << "login3";
}

void ui_login::Notify(TNotifyUI& msg) {
  if (!msg.pSender) return;
  const std::u16string& name = msg.pSender->GetName();
  if (msg.sType == "click") {
    if (name == u"btnClose") {
      Close(2);
    } else if (name == u"btnLogin") {
      sign_in();
    }
  } else if (msg.sType == "textchanged") {
    if (name == u"account") {
      on_account_changed();
    } else if (name == u"password") {
      on_password_changed();
    }
  } else if (msg.sType == "return") {
    if (name == u"account" || name == u"password") on_return();
  } else if (msg.sType == "killfocus") {
    // Leaving a half-typed number says what is missing.
    if (name == u"account" && account_ && !account_->GetText().empty()) check_phone_length();
  }
}

void ui_login::on_return() {
  // One sign-in at a time: Return while one waits does nothing.
  if (!btn_login_ || !account_ || !password_ || signing_in_) return;
  if (btn_login_->IsEnabled()) {
    // The same path as a click on the button.
    btn_login_->Activate();
    return;
  }
  bool phone_ok = check_phone_length();
  if (phone_ok && password_->GetText().empty() && lb_pwd_error_) lb_pwd_error_->SetText(k_password_missing);
}

bool ui_login::check_phone_length() {
  bool ok = account_ && account_->GetText().size() == k_phone_length;
  if (!ok && lb_tel_error_) lb_tel_error_->SetText(k_phone_too_short);
  return ok;
}

void ui_login::sign_in() {
  if (!account_ || !password_ || !btn_login_ || signing_in_) return;
  std::u16string account_text = account_->GetText();
  std::u16string password_text = password_->GetText();
  sign_in_attempted_ = true;
  if (lb_pwd_error_) lb_pwd_error_->SetText(u"");
  btn_login_->SetEnabled(false);

  bool with_remembered = !remembered_digest_.empty();
  std::string digest = with_remembered ? remembered_digest_ : password_digest(wide_to_ansi(password_text));
  std::string phone = wide_to_ansi(account_text);
  const std::string host = startup_values::web_service_host();
  int port = settings::web_port();

  LOG(INFO) << "服务器地址: " << host << " " << port;
  // The exchange runs on the window's worker thread; the window shows that
  // it waits and keeps answering the pupil meanwhile.
  signing_in_ = true;
  login_text_ = btn_login_->GetText();
  btn_login_->SetText(k_signing_in_text);
  const bool started = work_.start([=, this](const std::atomic<bool>& cancelled) {
    sign_in_reply a;
    {
      std::lock_guard<std::mutex> lock(web_service_lock());
      a.connected = web_service_client().connect(host, static_cast<std::uint16_t>(port));
    }
    if (a.connected) {
      // The digest is a password equivalent: it stays out of the log.
      LOG(INFO) << "学生信息: " << phone;
      std::lock_guard<std::mutex> lock(web_service_lock());
      iHttpRequest::request_scope scope(web_service_client(), k_sign_in_limit, &cancelled);
      a.sent = web_service_client().request_login(a.response, phone, digest);
      a.http_status = web_service_client().last_status();
      if (!a.sent) a.why = web_service_client().last_error();
    }
    return background_work::result([=, this] {
      on_sign_in_answer(a, phone, digest, with_remembered, account_text, password_text);
    });
  });
  if (!started) {
    end_busy();
    show_network_error();
  }
}

LRESULT ui_login::HandleCustomMessage(UINT msg, WPARAM, LPARAM, bool& handled) {
  handled = msg == WM_WORK_DONE;
  if (handled) work_.deliver();
  return 0;
}

void ui_login::end_busy() {
  signing_in_ = false;
  if (btn_login_) btn_login_->SetText(login_text_);
}

std::string ui_login::unreadable_answer_text(long http_status) {
  if (http_status != 200 && http_status != 0) {
    return "服务器出错（HTTP " + std::to_string(http_status) + "）";
  }
  return "服务器的回答无法识别";
}

void ui_login::on_sign_in_answer(const sign_in_reply& a, const std::string& phone, const std::string& digest,
                                 bool with_remembered, const std::u16string& account_text,
                                 const std::u16string& password_text) {
  end_busy();
  const std::string host = startup_values::web_service_host();
  if (!a.connected) {
    LOG(ERROR) << "服务器连接失败: " << host << " " << settings::web_port();
    show_network_error();
    return;
  }
  if (!a.sent) {
    LOG(ERROR) << "学生登录失败: " << phone << " " << answer_excerpt(a.response) << " " << a.why;
    show_network_error();
    return;
  }

  const std::string& response = a.response;
  LOG(INFO) << "登录详情: " << answer_excerpt(response);
  const ::sign_in_answer answer = global_data::instance()->read_sign_in(response);
  if (!answer.readable) {
    if (answer.json) LOG(ERROR) << "学生信息无法读取: " << phone;
    expand();
    btn_login_->SetEnabled(true);
    show_message(utf8_to_ansi(unreadable_answer_text(a.http_status)));
    return;
  }

  const std::optional<int> status = answer.status;
  const std::string& msg = answer.msg;
  // Without a message from the service the pupil still learns what happened.
  std::string words = msg;
  if (words.empty()) {
    words = status ? utf8_to_ansi("登录失败（错误代码 " + std::to_string(*status) + "）")
                   : utf8_to_ansi(unreadable_answer_text(a.http_status));
  }

  if (status == 0) {
    global_data::instance()->set_account(phone, digest);
    btn_login_->SetEnabled(true);
    Configure* cfg = Configure::instance();
    bool remember = remember_ && remember_->IsSelected();
    if (with_remembered) {
      cfg->set_login_digest(remember, account_text, digest);
    } else {
      cfg->set_login(remember, account_text, password_text);
    }
    Close(1);
  } else if (status == 1) {
    account_->SetNormalImage(k_phone_normal);
    password_->SetNormalImage(answer.retry_later ? k_password_normal : k_password_wrong);
    btn_login_->SetEnabled(true);
    expand();
    show_message(words);
  } else if (status == 4) {
    account_->SetNormalImage(k_phone_wrong);
    password_->SetNormalImage(k_password_normal);
    btn_login_->SetEnabled(true);
    // The marked phone box alone does not say what is wrong with it.
    expand();
    show_message(msg.empty() ? utf8_to_ansi("该手机号无法登录，请检查号码") : msg);
  } else {
    // The button stays off until the text of a box changes.
    expand();
    show_message(words);
  }
}

void ui_login::show_network_error() {
  expand();
  if (err_tip_layout_) err_tip_layout_->SetVisible(true);
  btn_login_->SetEnabled(true);
  if (err_tip_) {
    // Sized like the service's messages, so a narrower earlier message cannot clip it.
    std::string text = utf8_to_ansi("登录失败，请检查网络情况");
    err_tip_->SetFixedWidth(static_cast<int>(measure_text_width(make_text_font(14), text)));
    err_tip_->SetText(ansi_to_wide(text));
  }
}

void ui_login::show_message(const std::string& msg) {
  if (err_tip_layout_) err_tip_layout_->SetVisible(true);
  if (!err_tip_) return;
  QFont font = make_text_font(14);
  std::u16string text = ansi_to_wide(msg);
  int width = static_cast<int>(measure_text_width(font, msg));
  // A long message from the service is cut to the window's width; the whole
  // of it shows as the line's tooltip.
  std::u16string tip;
  if (width > k_error_line_width) {
    tip = text;
    do {
      text.pop_back();
      width = static_cast<int>(measure_text_width(font, wide_to_ansi(text + u"…")));
    } while (!text.empty() && width > k_error_line_width);
    text += u"…";
  }
  err_tip_->SetFixedWidth(width);
  err_tip_->SetText(text);
  err_tip_->SetToolTip(tip);
}

void ui_login::update_login_button() {
  if (!btn_login_ || !account_ || !password_) return;
  // One sign-in at a time: the button comes back with its answer.
  if (signing_in_) return;
  btn_login_->SetEnabled(account_->GetText().size() == k_phone_length && !password_->GetText().empty());
}

void ui_login::on_account_changed() {
  if (lb_tel_error_) lb_tel_error_->SetText(u"");
  update_login_button();
  if (account_) account_->SetNormalImage(k_phone_normal);
  if (err_tip_layout_) err_tip_layout_->SetVisible(false);
  collapse();
}

void ui_login::on_password_changed() {
  if (!password_) return;
  if (!remembered_digest_.empty()) {
    // The first edit drops the remembered password: typing replaces the
    // placeholder, deleting clears it.
    remembered_digest_.clear();
    password_->SetText(typed_over(password_->GetText(), k_remembered_placeholder, password_caret_.selection_start,
                                  password_caret_.selection_length, password_caret_.cursor));
  }
  if (sign_in_attempted_ && lb_pwd_error_) lb_pwd_error_->SetText(u"");
  update_login_button();
  password_->SetNormalImage(k_password_normal);
  if (err_tip_layout_) err_tip_layout_->SetVisible(false);
  collapse();
  password_->SetFocus();
}

void ui_login::expand() {
  RECT now;
  if (!GetWindowRect(GetHWND(), &now)) return;
  int extra = static_cast<int>(k_error_line_height * GetWindowScale(GetHWND()) + 0.5);
  MoveWindow(GetHWND(), now.left, now.top, now.width(), base_rect_.height() + extra, true);
}

void ui_login::collapse() {
  RECT now;
  if (!GetWindowRect(GetHWND(), &now)) return;
  MoveWindow(GetHWND(), now.left, now.top, now.width(), base_rect_.height(), true);
}
