// The login window: phone number, password and "remember", signed in against
// the web service; closes with 1 after a successful sign-in, 2 from its close
// button, 0 when the system closes it.
#pragma once

#include <QPointer>

#include <string>

#include "platform/toolkit/UIlib.h"
#include "student/background_work.h"

class ui_login : public WindowImplBase {
 public:
  ui_login() = default;

  std::u16string GetSkinFolder() override { return u"skin"; }
  std::u16string GetSkinFile() override { return u"ui_login.xml"; }
  std::u16string GetWindowClassName() const override { return u"ui_login"; }
  void InitWindow() override;
  void Notify(TNotifyUI& msg) override;
  // Created with new; deletes itself once its window is gone.
  void OnFinalMessage(HWND hwnd) override;

  // The password box shows this (masked) while the remembered digest stands in
  // for the password.
  static const std::u16string k_remembered_placeholder;

  // While a sign-in waits for the service: the button is off and says so.
  bool signing_in() const { return signing_in_; }

  // What the sign-in learnt from the service, handed to the window's thread.
  struct sign_in_reply {
    bool connected = false;  // the client could be pointed at the service
    bool sent = false;       // an answer was read
    long http_status = 0;
    std::string response;
    std::string why;  // the client's reason when nothing was read
  };
  // The words shown when an answer was read but cannot be used: what went
  // wrong with it, by its HTTP status.
  static std::string unreadable_answer_text(long http_status);

  LRESULT HandleCustomMessage(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled) override;

 private:
  ~ui_login() override;

  void sign_in();
  void on_sign_in_answer(const sign_in_reply& a, const std::string& phone, const std::string& digest,
                         bool with_remembered, const std::u16string& account_text,
                         const std::u16string& password_text);
  void end_busy();
  void on_account_changed();
  void on_password_changed();
  // Return in either box: signs in when the button would, else says what is missing.
  void on_return();
  // False, with the short text under the phone box, unless it holds 11 digits.
  bool check_phone_length();
  void update_login_button();
  void expand();
  void collapse();
  void show_network_error();
  void show_message(const std::string& msg);

  CButtonUI* btn_close_ = nullptr;
  CButtonUI* btn_login_ = nullptr;
  CLabelUI* err_tip_ = nullptr;
  CControlUI* err_tip_layout_ = nullptr;
  CLabelUI* lb_tel_error_ = nullptr;
  CLabelUI* lb_pwd_error_ = nullptr;
  CEditUI* account_ = nullptr;
  CEditUI* password_ = nullptr;
  COptionUI* remember_ = nullptr;

  RECT base_rect_{};
  bool sign_in_attempted_ = false;
  bool signing_in_ = false;
  std::u16string login_text_;
  // Non-empty while the password box holds the placeholder of a remembered password.
  std::string remembered_digest_;
  // The password box's selection and cursor as they were before the last edit:
  // the placeholder's characters cannot be told apart from typed ones.
  struct caret {
    int selection_start = -1;
    int selection_length = 0;
    int cursor = 0;
  };
  caret password_caret_;
  QMetaObject::Connection caret_watch_[2];
  // Holds the caret while an input method's commit goes through.
  QPointer<QObject> caret_hold_;
  bool caret_held_ = false;
  // The sign-in's request; last, so it goes first.
  background_work work_;
};
