// The XML document: any bytes loaded as a file is, parsed, walked to every
// element, then edited; an edit must keep a well-formed document well-formed
// and read back what it set.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/xml_document.h"
#include "fuzz/fuzz_folder.h"

namespace {

// Deep enough for any configuration file, shallow enough for the stack.
constexpr int k_max_depth = 256;

std::string g_folder;

std::u16string wide_path(const std::string& name) {
  const std::string path = g_folder + "/" + name;
  return std::u16string(path.begin(), path.end());  // the folder is ASCII
}

// The file path: what load_file reads must be what decode_utf8 gives, and a
// save of it must load back unchanged.
void load_and_save(std::string_view bytes, const std::u16string& decoded) {
  const std::string input = g_folder + "/in.xml";
  std::FILE* f = std::fopen(input.c_str(), "wb");
  if (f == nullptr) std::abort();
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (std::fclose(f) != 0 || !written) std::abort();
  xml_document doc;
  if (!doc.load_file(wide_path("in.xml")) || doc.text() != decoded) std::abort();
  if (!doc.save_file(wide_path("out.xml"))) std::abort();
  xml_document again;
  if (!again.load_file(wide_path("out.xml"))) std::abort();
  const std::u16string saved_once = xml_document::decode_utf8(xml_document::encode_utf8(decoded));
  if (again.text() != saved_once) std::abort();
}

void walk(xml_document& doc, int depth) {
  while (doc.next_element(u"")) {
    (void)doc.get_attribute(u"name");
    (void)doc.get_attribute(u"");
    if (depth < k_max_depth && doc.enter_element()) {
      walk(doc, depth + 1);
      doc.leave_element();
    }
  }
}

// Moves to the root and then `steps` children down along the first child.
bool go_down(xml_document& doc, int steps) {
  if (!doc.next_element(u"")) return false;
  for (int i = 0; i < steps; ++i) {
    if (!doc.enter_element() || !doc.next_element(u"")) return false;
  }
  return true;
}

void edit_and_check(const std::u16string& text, int steps) {
  static const std::u16string value = u"a<b>&\"c'\r\n\t d";
  xml_document doc;
  doc.set_text(text);
  if (!doc.parse_text() || !go_down(doc, steps)) return;
  if (!doc.set_attribute(u"fz", value)) std::abort();
  if (!doc.enter_element()) std::abort();
  doc.add_element(u"added", u"x</y>&");
  if (!doc.parse_text()) std::abort();
  if (!go_down(doc, steps) || doc.get_attribute(u"fz") != value) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_folder = fuzz_support::private_folder("fuzz_xml");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::u16string text = xml_document::decode_utf8(bytes);
  // A NUL in the text would end the file where it is saved.
  if (text.find(u'\0') != std::u16string::npos) std::abort();
  // Saved and loaded again, a loaded text stays as it is from then on (the
  // first save may turn an unpaired surrogate into "?").
  const std::u16string saved_once = xml_document::decode_utf8(xml_document::encode_utf8(text));
  if (xml_document::decode_utf8(xml_document::encode_utf8(saved_once)) != saved_once) std::abort();
  load_and_save(bytes, text);

  xml_document doc;
  doc.set_text(text);
  (void)doc.parse_text();
  walk(doc, 0);
  (void)xml_document::unescape(text);

  edit_and_check(text, 0);
  edit_and_check(text, 1);
  return 0;
}
