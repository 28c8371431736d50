// One instance however many threads ask at once.
#include "common/singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {
// Eight threads ask for the same singleton together; the constructor adds to a shared counter that
// must end at one, and each pointer they store must equal the first.
std::atomic<int> g_constructed{0};
struct counted {
  counted() { ++g_constructed; }
};
}  // namespace

TEST(singleton, threads_racing_get_one_instance) {
  std::vector<std::thread> threads;
  std::vector<counted*> seen(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = singleton<counted>::instance(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(g_constructed.load(), 1);
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}
