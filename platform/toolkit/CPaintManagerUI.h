// Per window: the control tree, its fonts and the notifications; process-wide:
// the application instance, the skin folder's base and the message loop.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QFont>

#include "platform/toolkit/controls.h"

class CPaintManagerUI;

// A notification: its type ("click", "textchanged", "tabselect", "itemclick",
// "itemselect", "selectchanged", "return", "list_item_hover_enter",
// "list_item_hover_leave") and the control that sent it.
struct TNotifyUI {
  std::string sType;
  CControlUI* pSender = nullptr;
  std::uintptr_t wParam = 0;
  std::intptr_t lParam = 0;
};

class INotifyUI {
 public:
  virtual ~INotifyUI() = default;
  virtual void Notify(TNotifyUI& msg) = 0;
};

using HINSTANCE = void*;

class QPixmap;
class QString;

// Where the windows go, read from the environment before the application
// object exists. A user's QT_QPA_PLATFORM always wins. In a Wayland session
// with an X server beside it (Xwayland, DISPLAY set) the windows go to X: a
// Wayland compositor places a program's tool windows as it likes, and X keeps
// them where the program puts them.
struct display_choice {
  std::string platform;  // the platform chosen here; empty when left to Qt or the user
  std::string note;      // a line for the log; empty when there is nothing to say
  std::string error;     // set when no window can be shown at all; then nothing else is
};
// `env` reads a variable (null when unset); `wayland_plugin` says whether Qt's
// Wayland platform plugin is installed. No side effects.
display_choice choose_display(const char* (*env)(const char*), bool wayland_plugin);

// Call before the application object is created: chooses the display (above;
// sets QT_QPA_PLATFORM when it chooses), lets the web view run when the
// program runs as root, and has X windows painted without shared memory
// (unless QT_XCB_NO_MITSHM says otherwise). (Its OpenGL set-up waits for the
// first page: web_view_module.h.) When the returned choice holds an error the
// caller must not create the application object: Qt would abort.
display_choice prepare_toolkit_application();

// Names the program to the desktop: `name` is the window class the desktop
// entry's StartupWMClass matches (X), `desktop_id` the desktop entry's file
// name without ".desktop", which Wayland matches the window's application id
// against (`name` when null). Gives its windows the icon of
// "skin/icon/lumo-student-<size>.png" beside the executable: the 48-pixel
// one at once, the larger ones a second later from the event loop. Call once
// the application object exists, before the first window.
void set_application_identity(const char* name, const char* desktop_id = nullptr);

// Reads the picture at `path` into `out`; false when it cannot. The name's
// suffix says the format; only when that fails does the content decide.
// (Left to guess, Qt loads every image plugin there is to ask each, a cost
// paid at start by the first picture.) UI thread.
bool load_picture(const QString& path, QPixmap* out);

class CPaintManagerUI {
 public:
  CPaintManagerUI();
  ~CPaintManagerUI();
  CPaintManagerUI(const CPaintManagerUI&) = delete;
  CPaintManagerUI& operator=(const CPaintManagerUI&) = delete;

  // Process-wide. UI thread, after the application object exists.
  static void SetInstance(HINSTANCE instance);
  static HINSTANCE GetInstance();
  // Where skin folders are looked up: the executable's folder unless set.
  static void SetResourcePath(const std::u16string& path);
  static std::u16string GetResourcePath();
  // Runs the Qt event loop (posted messages and timers included) until the
  // quit message, whose exit code it returns. A quit message reached earlier
  // (before this runs, or inside a modal loop, which it does not end) is
  // returned at once. Messages posted after it are still delivered.
  static int MessageLoop();
  // Hooks posted messages and timers into the Qt loop; idempotent.
  static void attach_message_queue();
  // Unhooks them again; call before the application object goes.
  static void Term();

  // The tree. Takes ownership of `root`; the previous tree is deleted.
  void AttachRoot(CControlUI* root);
  CControlUI* GetRoot() const { return root_.get(); }
  // First control with that name in the tree (controls added later included);
  // null when there is none.
  CControlUI* FindControl(const std::u16string& name) const;
  template <class T>
  T* FindControlAs(const std::u16string& name) const {
    return dynamic_cast<T*>(FindControl(name));
  }
  CControlUI* FindSubControlByName(CControlUI* parent, const std::u16string& name) const;
  // The `index`th control of that class below `parent` (depth first), or null.
  CControlUI* FindSubControlByClass(CControlUI* parent, const std::u16string& cls, int index = 0) const;

  // Notifications go synchronously to every notifier, in the order added.
  void AddNotifier(INotifyUI* notifier);
  void RemoveNotifier(INotifyUI* notifier);
  void SendNotify(CControlUI* sender, const char* type, std::uintptr_t wparam = 0, std::intptr_t lparam = 0);

  // Fonts of the skin by id; -1 or an unknown id gives the default font.
  void AddFont(int id, const QFont& font, bool is_default);
  QFont GetFont(int id) const;

  // Folder of the window's skin file, with a trailing "/"; images resolve against it.
  void SetSkinPath(const std::u16string& path) { skin_path_ = path; }
  const std::u16string& GetSkinPath() const { return skin_path_; }

  // The top-level widget the tree is shown in; null until the window exists.
  void SetHost(QWidget* host);
  QWidget* GetHost() const { return host_; }

  // Caption area for dragging, in client coordinates; right/bottom of 0 mean "to the edge".
  void SetCaptionRect(RECT r) { caption_ = r; }
  RECT GetCaptionRect() const { return caption_; }
  void SetInitSize(SIZE s) { init_size_ = s; }
  SIZE GetInitSize() const { return init_size_; }

  // The window's content scale: 1 at the skin's own size, less when that size
  // does not fit the screen. Sizes, paddings, fonts and pictures of the skin
  // are multiplied by it when laid out and painted; the controls keep the
  // skin's values (GetFixedWidth and the like).
  void SetScale(double scale);
  double GetScale() const { return scale_; }
  int Scale(int v) const;

 private:
  std::unique_ptr<CControlUI> root_;
  std::vector<INotifyUI*> notifiers_;
  std::map<int, QFont> fonts_;
  QFont default_font_;
  bool has_default_ = false;
  std::u16string skin_path_;
  QWidget* host_ = nullptr;
  RECT caption_{};
  SIZE init_size_{};
  double scale_ = 1.0;
};
