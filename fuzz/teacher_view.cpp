// The teacher's view's outside input: a command line as the page or the pipe
// sends it, the request headers the view is checked by, and a pen point's
// page text (from the pupil's client) written into an event's JSON.
// The first byte chooses which; the rest is the input.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "tools/classroom_sim/classroom_server.h"
#include "tools/classroom_sim/teacher_feed.h"
#include "tools/classroom_sim/web_service.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      // No pupil is connected: every command answers, none sends.
      static classroom_sim::classroom_server server;
      if (server.execute(rest).empty()) std::abort();
      break;
    }
    case 1: {
      std::istringstream in(rest);
      std::string remote, host, origin;
      std::getline(in, remote);
      std::getline(in, host);
      std::getline(in, origin);
      classroom_sim::teacher_access_refusal(remote, host, origin, true, false);
      classroom_sim::teacher_access_refusal(remote, host, origin, false, true);
      break;
    }
    default: {
      classroom_sim::pen_point p;
      p.uid = 1024;
      p.page = rest;
      const std::string text = classroom_sim::point_event(p);
      const std::string head = "event: point\ndata: ";
      if (text.rfind(head, 0) != 0 || text.size() < head.size() + 2 || text.substr(text.size() - 2) != "\n\n") {
        std::abort();
      }
      const std::string json = text.substr(head.size(), text.size() - head.size() - 2);
      // One event: no line break may reach the stream.
      if (json.find('\n') != std::string::npos || json.find('\r') != std::string::npos) std::abort();
      Json::CharReaderBuilder builder;
      std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
      Json::Value v;
      if (!reader->parse(json.data(), json.data() + json.size(), &v, nullptr)) std::abort();
      if (v["page"].asString() != rest || v["uid"].asInt64() != 1024) std::abort();
      break;
    }
  }
  return 0;
}
