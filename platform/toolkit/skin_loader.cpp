// Skin files: our XML vocabulary read with QXmlStreamReader into controls.
#include "platform/toolkit/skin_loader.h"

#include <QDebug>
#include <QFile>
#include <QXmlStreamReader>

#include <memory>

#include "platform/toolkit/CPaintManagerUI.h"
#include "platform/toolkit/CWebBrowserUI.h"
#include "platform/toolkit/attributes.h"
#include "platform/toolkit/controls.h"

namespace skin_loader {
namespace {

std::u16string u16(QStringView s) { return s.toString().toStdU16String(); }

// Holds what was read until the whole file has parsed, since an error may still turn up after the
// fonts.
struct window_values {
  SIZE size{};
  RECT caption{};
  struct font {
    int id;
    QFont value;
    bool is_default;
  };
  std::vector<font> fonts;
};

// Reads only the attributes and leaves the reader on the Font start tag; the caller moves it past
// the element.
void read_font(QXmlStreamReader& xml, window_values& out) {
  auto a = xml.attributes();
  // A font without a usable id gets the count of fonts read before it: the third font in the file
  // gets 2.
  int id = attributes::parse_int(u16(a.value("id"))).value_or(static_cast<int>(out.fonts.size()));
  QFont f;
  QString family = a.value("name").toString();
  QStringList families;
  if (!family.isEmpty()) families << family;
  // Skins name fonts this system may lack; a CJK sans-serif stands in for them.
  families << "Noto Sans CJK SC" << "sans-serif";
  f.setFamilies(families);
  f.setPixelSize(attributes::parse_int(u16(a.value("size"))).value_or(12));
  f.setBold(attributes::parse_bool(u16(a.value("bold"))));
  f.setItalic(attributes::parse_bool(u16(a.value("italic"))));
  f.setUnderline(attributes::parse_bool(u16(a.value("underline"))));
  out.fonts.push_back({id, f, attributes::parse_bool(u16(a.value("default")))});
}

// Reads the element the reader stands on, with its children; null (and the
// subtree skipped) for an unknown element.
CControlUI* read_control(QXmlStreamReader& xml) {
  // The unique_ptr frees the control, with the children already added, should reading be left
  // early; the caller owns the result after release().
  std::unique_ptr<CControlUI> control(create_control(u16(xml.name())));
  if (!control) {
    qDebug("toolkit: skin element \"%s\" ignored", xml.name().toUtf8().constData());
    xml.skipCurrentElement();
    return nullptr;
  }
  // Attributes are applied in the order the file gives them and before any child is read, so a
  // setter that depends on another sees only those written ahead of it.
  for (const QXmlStreamAttribute& a : xml.attributes()) control->SetAttribute(u16(a.name()), u16(a.value()));
  auto* container = dynamic_cast<CContainerUI*>(control.get());
  // Each recursive call ends on its own element's end tag, so the loop goes on with the next
  // sibling. It also stops on a parse error, which leaves a partial tree for load() to reject.
  while (xml.readNextStartElement()) {
    CControlUI* child = read_control(xml);
    if (!child) continue;
    if (container) {
      container->Add(child);
    } else {
      qDebug("toolkit: %s cannot hold children", QString::fromStdU16String(control->GetClass()).toUtf8().constData());
      // The child had to be read in full to move the reader past it; no container took it, so it
      // is freed here.
      delete child;
    }
  }
  return control.release();
}

}  // namespace

// Names must match exactly, case included: "button" gives null.
CControlUI* create_control(const std::u16string& element) {
  if (element == u"Control") return new CControlUI;
  if (element == u"Container") return new CContainerUI;
  if (element == u"VerticalLayout") return new CVerticalLayoutUI;
  if (element == u"HorizontalLayout") return new CHorizontalLayoutUI;
  if (element == u"TabLayout") return new CTabLayoutUI;
  if (element == u"List") return new CListUI;
  if (element == u"ListContainerElement") return new CListContainerElementUI;
  if (element == u"Label") return new CLabelUI;
  if (element == u"Text") return new CTextUI;
  if (element == u"Button") return new CButtonUI;
  if (element == u"Option") return new COptionUI;
  if (element == u"Edit") return new CEditUI;
  if (element == u"Progress") return new CProgressUI;
  if (element == u"WebBrowser") return new CWebBrowserUI;
  return nullptr;
}

bool load(const std::u16string& path, CPaintManagerUI& manager, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  QFile file(QString::fromStdU16String(path));
  if (!file.open(QIODevice::ReadOnly)) {
    return fail("cannot open " + QString::fromStdU16String(path).toStdString());
  }
  QXmlStreamReader xml(&file);
  if (!xml.readNextStartElement() || xml.name() != u"Window") {
    return fail("no Window element in " + QString::fromStdU16String(path).toStdString());
  }
  window_values values;
  auto wa = xml.attributes();
  // A missing or malformed size or caption keeps the zeros set in window_values.
  if (auto s = attributes::parse_size(u16(wa.value("size")))) values.size = *s;
  if (auto r = attributes::parse_rect(u16(wa.value("caption")))) values.caption = *r;

  std::unique_ptr<CControlUI> root;
  while (xml.readNextStartElement()) {
    if (xml.name() == u"Font") {
      read_font(xml, values);
      // Without this skip the loop would take an element nested in Font for the root control.
      xml.skipCurrentElement();
    } else if (!root) {
      // An unknown element gives null and leaves root empty, so the next element that is not a
      // Font is tried as root.
      root.reset(read_control(xml));
    } else {
      qDebug("toolkit: second root element \"%s\" ignored", xml.name().toUtf8().constData());
      xml.skipCurrentElement();
    }
  }
  // The loop above ends the same way on the closing tag and on broken XML. A file cut off after
  // its first control already has a root, so the error has to be looked for separately.
  if (xml.hasError()) {
    return fail("bad skin " + QString::fromStdU16String(path).toStdString() + ": " + xml.errorString().toStdString());
  }
  if (!root) return fail("no controls in " + QString::fromStdU16String(path).toStdString());

  // The manager is first touched here, below the last failure return.
  for (auto& f : values.fonts) manager.AddFont(f.id, f.value, f.is_default);
  manager.SetInitSize(values.size);
  manager.SetCaptionRect(values.caption);
  manager.AttachRoot(root.release());
  return true;
}

}  // namespace skin_loader
