// libcurl stays out of the process until the first request needs it.
#include "platform/lazy_curl.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// Checks that libcurl enters the process with the first lazy_curl call and not at start, by
// looking for its name in the process's own memory map, then runs one failing transfer through the
// wrappers to show that the loaded library works. The first check holds only while nothing earlier
// in the process has used the library.
bool curl_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream all;
  all << maps.rdbuf();
  return all.str().find("libcurl") != std::string::npos;
}

TEST(lazy_curl, the_library_loads_with_the_first_use_and_works) {
  EXPECT_FALSE(curl_mapped()) << "linked in: every start pays for it";
  CURL* easy = lazy_curl::easy_init();
  ASSERT_NE(easy, nullptr);
  EXPECT_TRUE(curl_mapped());
  EXPECT_EQ(lazy_curl::easy_setopt(easy, CURLOPT_URL, "http://127.0.0.1:9/"), CURLE_OK);
  EXPECT_EQ(lazy_curl::easy_setopt(easy, CURLOPT_TIMEOUT_MS, 2000L), CURLE_OK);
  // Nothing listens on the discard port: the transfer fails the library's way.
  const CURLcode code = [&] {
    CURLM* multi = lazy_curl::multi_init();
    lazy_curl::multi_add_handle(multi, easy);
    int running = 1;
    while (running > 0) {
      lazy_curl::multi_perform(multi, &running);
      if (running > 0) lazy_curl::multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    int left = 0;
    // The outcome comes from the completion message, not from multi_perform; without one this
    // stays CURLE_OK and the check below fails.
    CURLcode result = CURLE_OK;
    while (CURLMsg* m = lazy_curl::multi_info_read(multi, &left)) result = m->data.result;
    lazy_curl::multi_remove_handle(multi, easy);
    lazy_curl::multi_cleanup(multi);
    return result;
  }();
  EXPECT_EQ(code, CURLE_COULDNT_CONNECT);
  EXPECT_STREQ(lazy_curl::easy_strerror(CURLE_COULDNT_CONNECT), "Couldn't connect to server");
  lazy_curl::easy_cleanup(easy);
}

}  // namespace
