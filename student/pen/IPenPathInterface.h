// How the pen window hands every pen coordinate to its owner.
#pragma once

#include <cstdint>
#include <string>

class IPenPathInterface {
 public:
  // Called on the user-interface thread for each coordinate: the stroke's
  // line number, x and y in pen units as received, and the page address in
  // the ANSI code page. The result is ignored.
  virtual int penPath(std::int32_t line, std::int32_t x, std::int32_t y, std::string page) = 0;

 protected:
  ~IPenPathInterface() = default;
};
