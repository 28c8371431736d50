// The client's side of the version record: the answer read as the update check
// reads it, the version numbers compared, and the download path made of the
// address's file name. The input's first line is the update program's
// recorded version (as cfg.xml holds it), the rest the answer. A download must
// land directly in the update folder under a usable name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <glog/logging.h>

#include "common/UtilsEx.h"
#include "common/json_reader.h"
#include "platform/code_page.h"
#include "student/update/updater.h"

namespace {

const std::string k_folder = "/data/lumo/Student/update/";
constexpr long long k_own_version = 5;

void check_download(const update_download& d) {
  using kind = update_download::kind;
  if (d.what == kind::none) {
    if (!d.address.empty() || !d.path.empty()) std::abort();
    return;
  }
  const std::string name = file_name_of(ansi_to_utf8(d.address).c_str());
  const bool usable = !name.empty() && name != "." && name != "..";
  if (d.what == kind::unnamed) {
    if (usable || !d.path.empty()) std::abort();
    return;
  }
  if (!usable || d.path != k_folder + name) std::abort();
  if (name.find_first_of("/\\") != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FLAGS_minloglevel = google::GLOG_FATAL;
  code_page::set_ansi(code_page::k_gbk);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = input.find('\n');
  const std::string recorded_text(input.substr(0, nl == std::string_view::npos ? 0 : nl));
  const std::string record(nl == std::string_view::npos ? input : input.substr(nl + 1));
  const long long recorded = version_number(recorded_text);

  const std::optional<Json::Value> answer = parse_json(record);
  if (!answer || !version_answer_accepted(*answer)) return 0;
  const Json::Value& root = *answer;
  const Json::Value& body = root.isObject() && root.isMember("data") ? root["data"] : Json::Value::nullSingleton();

  const update_download next = next_download(body, recorded, k_own_version, k_folder);
  check_download(next);
  // What the answer offers decides which download it is.
  const update_download package = package_download(body, k_own_version, k_folder);
  check_download(package);
  if (next.what != update_download::kind::update_program && next.what != update_download::kind::unnamed) {
    if (next.what != package.what || next.address != package.address || next.path != package.path) std::abort();
  }
  if (package.what == update_download::kind::none && next.what == update_download::kind::package) std::abort();
  return 0;
}
