// What the pen event sink reports to its owner, one operation per pen event.
#pragma once

#include <cstdint>
#include <string>

// All operations are called on the user-interface thread, one at a time.
// The words are passed along unread; their meaning is the component's.
class ISPCDEventSinkListener {
 public:
  virtual void penConnected(const std::u16string& name) = 0;
  virtual void penDisConnected(const std::u16string& name) = 0;
  virtual void penDown(std::int32_t w1, std::int32_t w2, std::int32_t w3, std::int32_t w4, bool down) = 0;
  // `page` is the page address in the ANSI code page.
  virtual void penCoord(std::int32_t w1, std::int32_t w2, std::int32_t w3, const std::string& page, std::int32_t x,
                        std::int32_t y, std::int32_t w8, std::int32_t w9) = 0;
  virtual void penUp(std::int32_t w1, std::int32_t w2, std::int32_t w3, std::int32_t w4, std::int32_t w5) = 0;
  // No event is mapped to it.
  virtual int btDisconnected(std::int32_t w1, std::int32_t w2, std::int32_t w3, std::int32_t w4,
                             std::int32_t w5) = 0;

 protected:
  ~ISPCDEventSinkListener() = default;
};
