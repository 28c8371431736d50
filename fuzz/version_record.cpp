// The version record the client hands over after "-i": the argument word as
// the start-up reads it, the record reader, and the file names the update
// window makes of its addresses. A record the client sends as UTF-8 must read
// as the same members as the JSON reader finds in it, whatever the code page.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/UtilsEx.h"
#include "common/json_reader.h"
#include "common/update_paths.h"
#include "platform/code_page.h"
#include "updater/update_record.h"

namespace {

std::string text_of(const Json::Value& object, const char* name) {
  if (!object.isObject()) return "";
  const Json::Value& value = object[name];
  return value.isString() ? value.asString() : "";
}

// The members as the reader should find them in the UTF-8 text.
std::optional<update_record> expected_record(const std::string& utf8_text) {
  std::optional<Json::Value> root = parse_json(utf8_text);
  if (!root) return std::nullopt;
  update_record record;
  const Json::Value data = root->isObject() ? (*root)["data"] : Json::Value();
  if (data.isObject() && data["discription"].isArray()) {
    for (const Json::Value& item : data["discription"]) record.pictures.push_back(text_of(item, "pic"));
  }
  record.download_url = text_of(data, "downloadurl");
  record.checksum = text_of(data, "checksum");
  record.version_name = text_of(data, "versionname");
  return record;
}

bool same(const update_record& a, const update_record& b) {
  return a.pictures == b.pictures && a.download_url == b.download_url && a.checksum == b.checksum &&
         a.version_name == b.version_name;
}

void check_file_name(const std::string& address) {
  const std::string name = file_name_of(address.c_str());
  if (name.find_first_of("/\\") != std::string::npos) std::abort();
  // The package's path stays in the update folder.
  const std::string path = update_package_path("/update/", address);
  if (path.rfind("/update/", 0) != 0 || path.find('/', 8) != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  code_page::set_ansi(code_page::k_gbk);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An argument word ends at its first NUL.
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();
  std::string word = "-i" + text;
  char program[] = "updater";
  char* argv[] = {program, word.data(), nullptr};
  const std::u16string line = command_line_text(2, argv);
  if (mode_of(line) != updater_mode::update) std::abort();

  const std::string utf8 = wide_to_utf8(line.substr(2));
  const std::optional<update_record> record = read_update_record(utf8);
  if (record) {
    for (const std::string& picture : record->pictures) check_file_name(picture);
    check_file_name(record->download_url);
    (void)utf8_to_wide(record->version_name);
  }

  // Valid UTF-8 reaches the reader unchanged.
  if (utf8 == text) {
    const std::optional<update_record> expected = expected_record(text);
    if (record.has_value() != expected.has_value()) std::abort();
    if (record && !same(*record, *expected)) std::abort();
  }
  return 0;
}
