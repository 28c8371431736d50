// The web service's classroom address answer as the main window reads it
// before connecting: the address is "data"."server" of an accepted answer and
// nothing otherwise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include <glog/logging.h>

#include "common/json_reader.h"
#include "platform/code_page.h"
#include "student/global_data.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FLAGS_minloglevel = google::GLOG_FATAL;
  code_page::set_ansi(code_page::k_gbk);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string server = classroom_server_of(text);
  if (server.empty()) return 0;
  // An address comes only from an accepted answer.
  const std::optional<Json::Value> root = parse_json(text);
  if (!root || !root->isObject() || status_code_of((*root)["statusCode"]) != 0) std::abort();
  return 0;
}
