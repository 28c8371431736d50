// Reading the version record and the command line.
#include "updater/update_record.h"

#include "common/UtilsEx.h"
#include "common/json_reader.h"

namespace {

// The object test comes first because JsonCpp does not accept a name lookup on a text, number or
// list. A missing member comes back as null and gives empty text, as does a number.
std::string text_member(const Json::Value& object, const char* name) {
  if (!object.isObject()) return "";
  const Json::Value& value = object[name];
  return value.isString() ? value.asString() : "";
}

}  // namespace

std::optional<update_record> read_update_record(const std::string& utf8_text) {
  std::optional<Json::Value> root = parse_json(utf8_text);
  if (!root) return std::nullopt;
  update_record record;
  // Valid JSON without a data object, such as [], still yields a record, with all members empty.
  const Json::Value data = root->isObject() ? (*root)["data"] : Json::Value();
  if (data.isObject()) {
    const Json::Value& pictures = data["discription"];
    if (pictures.isArray()) {
      for (const Json::Value& item : pictures) record.pictures.push_back(text_member(item, "pic"));
    }
  }
  record.download_url = text_member(data, "downloadurl");
  record.checksum = text_member(data, "checksum");
  record.version_name = text_member(data, "versionname");
  return record;
}

// rfind from position 0 tests the start of the text only, so -version also counts as a version
// report.
updater_mode mode_of(const std::u16string& command_line) {
  if (command_line.rfind(u"-v", 0) == 0) return updater_mode::version_report;
  if (command_line.rfind(u"-i", 0) == 0) return updater_mode::update;
  return updater_mode::wrong_argument;
}

std::u16string command_line_text(int argc, char** argv) {
  std::string joined;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) joined += ' ';
    joined += argv[i];
  }
  return utf8_to_wide(joined);
}
