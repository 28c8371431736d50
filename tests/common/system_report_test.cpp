// System report: the lines written into the log on this machine and from
// prepared sources, the processor identification fields and core counting.
#include "common/system_report.h"

#include <glog/logging.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

// Checks the system report from its inputs to the finished log lines. The fixture hands a set of
// sources to write_system_report while a log capture is in place, and the tests compare the
// captured texts by position, so the order of the lines is part of what is tested. Core counting
// and identification decoding are called directly, one on a made-up topology folder, the other on
// plain register values. Captured texts add up over calls, so a test that reports more than once
// has to clear them before each report.
class system_report_log : public ::testing::Test {
 protected:
  // The texts that reached glog since the last clear, each checked to be INFO.
  std::vector<std::string> report(const system_report_sources& sources) {
    write_system_report(sources);
    for (const auto& l : capture_.lines()) EXPECT_EQ(l.severity, google::GLOG_INFO);
    return capture_.texts();
  }

  test_support::log_capture capture_;
};

// Makes <root>/cpuN/topology/thread_siblings_list (and `online` when given).
void add_cpu(const std::string& root, int n, const std::string& siblings, const char* online = nullptr) {
  std::string cpu = root + "/cpu" + std::to_string(n);
  std::filesystem::create_directories(cpu + "/topology");
  // An empty siblings text leaves the topology folder without its list, which is how a row
  // describes a processor whose entry is missing.
  if (!siblings.empty()) test_support::write_file(cpu + "/topology/thread_siblings_list", siblings + "\n");
  if (online != nullptr) test_support::write_file(cpu + "/online", std::string(online) + "\n");
}

}  // namespace

TEST_F(system_report_log, reports_this_machine_in_its_order) {
  std::vector<std::string> lines = report(system_report_sources{});
  // The lines are indexed from here on, so a wrong count has to end the test instead of reading
  // past the end.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "lumo - 32bit (??ω?｀)");
  EXPECT_EQ(lines[1], "-------------------------------");
  // rfind started at position 0 can match only there, which makes it a prefix test; the rest of
  // the line depends on the machine.
  EXPECT_EQ(lines[2].rfind("CPU Name: ", 0), 0u);
  EXPECT_TRUE(std::regex_match(lines[3], std::regex("CPU Speed: \\d+MHz"))) << lines[3];

  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[4], m, std::regex("Physical Memory:  (\\d+)MB Total, (\\d+)MB Free"))) << lines[4];
  // The groups point into lines[4] and m is used again for lines[5], so the numbers are taken out
  // before the next match.
  long total = std::stol(m[1]);
  long free = std::stol(m[2]);
  EXPECT_GT(total, 0);
  EXPECT_LE(free, total);

  ASSERT_TRUE(std::regex_match(lines[5], m,
                               std::regex("stepping id: (\\d+), model (\\d+), family (\\d+), type (\\d+), "
                                          "extmodel (\\d+), extfamily (\\d+), HTT ([01]), logical cores (\\d+), "
                                          "total cores (\\d+)")))
      << lines[5];
  // The stepping is a four-bit field, hence 15, and the family is kept to one byte, hence 255.
  EXPECT_LE(std::stoul(m[1]), 15u);
  EXPECT_LE(std::stoul(m[3]), 255u);
  unsigned logical = static_cast<unsigned>(std::stoul(m[8]));
  unsigned cores = static_cast<unsigned>(std::stoul(m[9]));
  EXPECT_GE(cores, 1u);
  // Each core carries at least one logical processor, so the two counts may be equal but cores can
  // never be the larger.
  EXPECT_GE(logical, cores);
#if defined(__x86_64__)
  EXPECT_GT(std::stoul(m[3]), 0u);  // every x86 processor has a family
  EXPECT_NE(lines[2], "CPU Name: ");
#endif
  EXPECT_EQ(lines[6], "-------------------------------");
}

TEST_F(system_report_log, unreadable_processor_source_gives_only_the_key_line) {
  test_support::temp_dir dir;
  const std::string sources[] = {dir.path() + "/missing", dir.path()};  // absent; a folder
  for (const auto& path : sources) {
    SCOPED_TRACE(path);
    // Without this the second round would also see the line captured in the first and the
    // comparison with a single line would fail.
    capture_.clear();
    std::vector<std::string> lines = report(system_report_sources{path, "/sys/devices/system/cpu"});
    EXPECT_EQ(lines, std::vector<std::string>{"Could not open system information registry key"});
  }
}

TEST_F(system_report_log, name_and_clock_come_from_the_first_processor) {
  test_support::temp_dir dir;
  struct row {
    const char* cpuinfo;
    const char* name_line;
    const char* speed_line;
  };
  // The first row also fixes two details: the blanks after the name are dropped, and 3192.612 is
  // cut to 3192, not rounded to 3193.
  const row rows[] = {
      {"processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Test CPU @ 3.20GHz  \ncpu MHz\t\t: 3192.612\n\n"
       "processor\t: 1\nmodel name\t: Other CPU\ncpu MHz\t\t: 800.000\n",
       "CPU Name: Test CPU @ 3.20GHz", "CPU Speed: 3192MHz"},
      {"processor\t: 0\nBogoMIPS\t: 50.00\n", "CPU Name: ", "CPU Speed: 0MHz"},  // no name, no clock
      {"", "CPU Name: ", "CPU Speed: 0MHz"},
      {"model name\t: No newline at end", "CPU Name: No newline at end", "CPU Speed: 0MHz"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name_line);
    capture_.clear();
    std::string path = dir.path() + "/cpuinfo";
    test_support::write_file(path, r.cpuinfo);
    // This topology folder is not created, so the counts checked below do not depend on the
    // machine running the test.
    std::vector<std::string> lines = report(system_report_sources{path, dir.path() + "/no-topology"});
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[2], r.name_line);
    EXPECT_EQ(lines[3], r.speed_line);
    // Without a readable topology both counts are 0, as when the query fails.
    EXPECT_NE(lines[5].find("logical cores 0, total cores 0"), std::string::npos) << lines[5];
  }
}

TEST(system_report, hyper_threaded_cores_count_more_logical_processors) {
  test_support::temp_dir dir;
  add_cpu(dir.path(), 0, "0,4");
  add_cpu(dir.path(), 1, "1,5");
  add_cpu(dir.path(), 2, "2-3");  // odd layouts are taken as listed
  add_cpu(dir.path(), 3, "2-3");
  // An `online` file holding 1 means the same as no file at all: the processor counts.
  add_cpu(dir.path(), 4, "0,4", "1");
  add_cpu(dir.path(), 5, "1,5");
  add_cpu(dir.path(), 6, "6", "0");  // offline: not counted
  // These names begin with "cpu" too but have no number after it, so they must not be taken for
  // processors.
  std::filesystem::create_directories(dir.path() + "/cpufreq");
  std::filesystem::create_directories(dir.path() + "/cpuidle");
  // Processors 0 to 5 name three different sibling lists, {0,4}, {1,5} and {2,3}: three cores with
  // two logical processors each, six in all.
  core_count c = count_cores(dir.path());
  EXPECT_EQ(c.total, 3u);
  EXPECT_EQ(c.logical, 6u);
}

TEST(system_report, cores_without_threads_and_broken_topology) {
  struct row {
    std::vector<std::string> siblings;
    unsigned logical;
    unsigned total;
  };
  const row rows[] = {
      {{"0", "1", "2"}, 3, 3},
      {{"0-1", "0-1", "garbage"}, 2, 1},  // an unreadable entry is skipped
      {{"0-1", "", "5-2"}, 2, 1},         // missing file; reversed range
      {{"0-4294967295"}, 0, 0},           // absurd range refused
      {{}, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.siblings));
    // A new folder for each row, so that the cpu entries of a longer row do not leak into a
    // shorter one after it.
    test_support::temp_dir dir;
    for (size_t i = 0; i < r.siblings.size(); ++i) add_cpu(dir.path(), static_cast<int>(i), r.siblings[i]);
    core_count c = count_cores(dir.path());
    EXPECT_EQ(c.logical, r.logical);
    EXPECT_EQ(c.total, r.total);
  }
  // A folder that does not exist gives the same zeros as the empty one made by the last row.
  core_count none = count_cores("/nonexistent/cpu");
  EXPECT_EQ(none.logical, 0u);
  EXPECT_EQ(none.total, 0u);
}

TEST(system_report, decodes_processor_identification) {
  struct row {
    std::uint32_t eax, edx;
    cpu_identity want;  // stepping, model, family, type, extmodel, extfamily, htt
  };
  // In the first row the model joins two fields, 9 * 16 + 14 = 158. In the second the family is 15
  // + 8 = 23 and the model 3 * 16 + 1 = 49. In the fourth 15 + 255 = 270 wraps to 14. HTT is bit
  // 28 of edx alone, which the last row shows by setting every other bit.
  const row rows[] = {
      {0x000906EA, 0x178BFBFF, {10, 158, 6, 0, 9, 0, 1}},   // family 6 with extended model
      {0x00830F10, 0x078BFBFF, {0, 49, 23, 0, 3, 8, 0}},    // family 15 + extended family 8
      {0x00001632, 0x00000000, {2, 3, 6, 1, 0, 0, 0}},      // processor type 1
      {0x0FF00F00, 0x10000000, {0, 0, 14, 0, 0, 255, 1}},   // family sum kept to a byte
      {0x00000000, 0xEFFFFFFF, {0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.eax << " " << r.edx);
    cpu_identity got = decode_cpu_identity(r.eax, r.edx);
    EXPECT_EQ(got.stepping, r.want.stepping);
    EXPECT_EQ(got.model, r.want.model);
    EXPECT_EQ(got.family, r.want.family);
    EXPECT_EQ(got.type, r.want.type);
    EXPECT_EQ(got.extmodel, r.want.extmodel);
    EXPECT_EQ(got.extfamily, r.want.extfamily);
    EXPECT_EQ(got.htt, r.want.htt);
  }
}
