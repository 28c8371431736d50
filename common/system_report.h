// A short description of the machine (processor, clock, memory, cores),
// written into the log once at start-up so that log files say what hardware
// they came from.
#pragma once

#include <cstdint>
#include <string>

// Where the report reads the processor's name and clock, and the core topology.
struct system_report_sources {
  std::string cpuinfo_path = "/proc/cpuinfo";
  std::string cpu_folder = "/sys/devices/system/cpu";
};

// Writes the report as INFO lines through glog: a banner, "CPU Name: ",
// "CPU Speed: <n>MHz", "Physical Memory:  <n>MB Total, <n>MB Free", the
// processor identification and core counts, and a closing rule. When the
// processor information cannot be opened, only "Could not open system
// information registry key" is logged. Missing values are left empty or 0.
// Start-up thread, once, after logging has started.
void write_system_report();
void write_system_report(const system_report_sources& sources);

// The fields of the processor identification (leaf 1): stepping, model with
// the extended model above it, family plus extended family as a byte, type,
// extended model and family, and the hyper-threading bit.
struct cpu_identity {
  unsigned stepping = 0;
  unsigned model = 0;
  unsigned family = 0;
  unsigned type = 0;
  unsigned extmodel = 0;
  unsigned extfamily = 0;
  unsigned htt = 0;
};
cpu_identity decode_cpu_identity(std::uint32_t eax, std::uint32_t edx);

// Cores from the topology under `cpu_folder` (cpuN/topology/thread_siblings_list):
// `total` counts distinct cores, `logical` adds up the processors of each core.
// Offline processors are skipped. Both 0 when no topology can be read.
struct core_count {
  unsigned logical = 0;
  unsigned total = 0;
};
core_count count_cores(const std::string& cpu_folder);
