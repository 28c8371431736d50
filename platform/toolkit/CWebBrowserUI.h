// The web browser control over Qt WebEngine.
#pragma once

#include <cstdint>
#include <string>

#include "platform/component.h"
#include "platform/toolkit/controls.h"

constexpr std::uint32_t DOCHOSTUIFLAG_NO3DBORDER = 0x4;
constexpr std::uint32_t DOCHOSTUIFLAG_SCROLL_NO = 0x8;
constexpr std::uint32_t DOCHOSTUIFLAG_NO3DOUTERBORDER = 0x200000;

struct DOCHOSTUIINFO {
  std::uint32_t cbSize = sizeof(DOCHOSTUIINFO);
  std::uint32_t dwFlags = 0;
  std::uint32_t dwDoubleClick = 0;
};

// What the owner of a browser control may answer; the control asks before
// each navigation. Default: success, nothing changed.
class CWebBrowserEventHandler {
 public:
  virtual ~CWebBrowserEventHandler() = default;
  virtual HRESULT GetHostInfo(DOCHOSTUIINFO* info) {
    (void)info;
    return S_OK;
  }
};

class CWebBrowserUI : public CControlUI {
 public:
  std::u16string GetClass() const override { return u"WebBrowserUI"; }
  // Not owned; must outlive the control or be reset to null.
  void SetWebBrowserEventHandler(CWebBrowserEventHandler* handler) { handler_ = handler; }
  // Loads an address ("about:blank", "file:///...", or a plain local path)
  // into the page on show; a renderer that does not take it within a second
  // is ended and a fresh page loads it. The page may read local files only in
  // its own folder (none unless it is a local page itself) and opens no new
  // windows. A page that has not finished loading within k_load_deadline_ms
  // is replaced, its renderer ended: once by the same address without
  // scripts, then by a blank page.
  void Navigate(const std::u16string& url);
  static constexpr int k_load_deadline_ms = 3000;
  // True from a navigation until its page (or its replacement) finished loading.
  bool IsLoading() const;
  // The web view, once made (it lives in a window of its own).
  QWidget* view() const { return view_; }

  // The last address asked for.
  const std::u16string& GetUrl() const { return url_; }
  // Flags the handler gave at the last navigation.
  std::uint32_t host_flags() const { return host_flags_; }
  void SetAttribute(const std::u16string& name, const std::u16string& value) override;
  void on_resized() override;
  void SetVisible(bool visible) override;

 protected:
  QWidget* create_widget(QWidget* parent) override;

 private:
  void load();
  CWebBrowserEventHandler* handler_ = nullptr;
  std::u16string url_;
  std::u16string home_;
  std::uint32_t host_flags_ = 0;
  QWidget* frame_ = nullptr;  // the view's own window (see CWebBrowserUI.cpp)
  QWidget* view_ = nullptr;
};
