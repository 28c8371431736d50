// System report from /proc/cpuinfo, sysinfo, the processor identification
// instruction and the sysfs core topology.
#include "common/system_report.h"

#include <dirent.h>
#include <fcntl.h>
#include <glog/logging.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

// Gathers the processor's name and clock, memory sizes, identification fields and core counts, and
// logs them line by line. write_system_report drives the work: it reads the cpuinfo text first and
// stops if that fails, then parses it, asks sysinfo and the processor itself, and has count_cores
// walk the topology folder. The helpers report trouble as empty or zero values, so a source that
// fails after the first leaves gaps in the report but does not end it.
constexpr char k_rule[] = "-------------------------------";

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The first processor's "model name" and "cpu MHz"; empty when absent.
struct cpuinfo_values {
  std::string name;
  std::string mhz;
};

// Takes the first occurrence of each key and stops once both are found, so the text of a machine
// with many processors is not read to its end.
cpuinfo_values parse_cpuinfo(const std::string& text) {
  cpuinfo_values v;
  bool have_name = false;
  bool have_mhz = false;
  size_t pos = 0;
  while (pos < text.size() && !(have_name && have_mhz)) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = trim(line.substr(0, colon));
    if (key == "model name" && !have_name) {
      v.name = trim(line.substr(colon + 1));
      have_name = true;
    } else if (key == "cpu MHz" && !have_mhz) {
      v.mhz = trim(line.substr(colon + 1));
      have_mhz = true;
    }
  }
  return v;
}

// The whole file; nullopt when it cannot be opened or read or is not a
// regular file (files under /proc report size 0, so read to the end).
std::optional<std::string> read_whole_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Parses a kernel cpu list ("0-3,8,10-11") into processor numbers; empty on
// malformed text.
std::vector<unsigned> parse_cpu_list(const std::string& text) {
  std::vector<unsigned> out;
  std::string s = trim(text);
  size_t pos = 0;
  while (pos < s.size()) {
    size_t comma = s.find(',', pos);
    std::string part = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? s.size() : comma + 1;
    char* end = nullptr;
    // For "0-3", strtoul stops at the "-" with first at 0, the second call sets last to 3, and the
    // loop below adds 0, 1, 2 and 3. Without a "-", last stays equal to first and one number is
    // added.
    unsigned long first = std::strtoul(part.c_str(), &end, 10);
    unsigned long last = first;
    if (end == part.c_str()) return {};
    if (*end == '-') {
      const char* second = end + 1;
      last = std::strtoul(second, &end, 10);
      if (end == second) return {};
    }
    // A bound on a list nobody would write keeps a corrupt file from
    // allocating without limit.
    if (*end != '\0' || last < first || last - first > 65535) return {};
    for (unsigned long c = first; c <= last; ++c) out.push_back(static_cast<unsigned>(c));
  }
  return out;
}

std::string read_small_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::string s;
  // With NUL as the delimiter, getline takes in line breaks too and so reads a text file whole.
  std::getline(in, s, '\0');
  return s;
}

void log_line(const char* text) { LOG(INFO) << text; }

}  // namespace

// For eax 0x906EA, stepping is 10, extmodel 9 and extfamily 0; model is 0xE + (9 << 4) = 158,
// family 6 and type 0.
cpu_identity decode_cpu_identity(std::uint32_t eax, std::uint32_t edx) {
  cpu_identity id;
  id.stepping = eax & 0xF;
  id.extmodel = (eax >> 16) & 0xF;
  id.extfamily = (eax >> 20) & 0xFF;
  id.model = ((eax >> 4) & 0xF) + (id.extmodel << 4);
  id.family = static_cast<std::uint8_t>(((eax >> 8) & 0xF) + id.extfamily);
  id.type = (eax >> 12) & 0x3;
  id.htt = (edx >> 28) & 1;
  return id;
}

core_count count_cores(const std::string& cpu_folder) {
  DIR* dir = ::opendir(cpu_folder.c_str());
  if (dir == nullptr) return {};
  // Hyper-threads of one core list the same siblings, so the set merges them: if cpu0 and cpu4
  // both report "0,4", the set holds one entry, which adds 1 to total and 2 to logical.
  std::set<std::vector<unsigned>> cores;
  while (const dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    // Entries such as "cpufreq" share the prefix but are not processors: at least one character
    // must follow "cpu", and digits only.
    if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
        name.find_first_not_of("0123456789", 3) != std::string::npos) {
      continue;
    }
    std::string base = cpu_folder + "/" + name;
    // A processor without an online file reads as empty text, not "0", and is not skipped.
    if (trim(read_small_file(base + "/online")) == "0") continue;
    std::vector<unsigned> siblings = parse_cpu_list(read_small_file(base + "/topology/thread_siblings_list"));
    if (siblings.empty()) continue;
    cores.insert(std::move(siblings));
  }
  ::closedir(dir);
  core_count count;
  for (const auto& core : cores) {
    count.total += 1;
    count.logical += static_cast<unsigned>(core.size());
  }
  return count;
}

void write_system_report() { write_system_report(system_report_sources{}); }

void write_system_report(const system_report_sources& sources) {
  std::optional<std::string> cpuinfo = read_whole_file(sources.cpuinfo_path);
  if (!cpuinfo) {
    log_line("Could not open system information registry key");
    return;
  }
  log_line("lumo - 32bit (??ω?｀)");
  log_line(k_rule);

  cpuinfo_values values = parse_cpuinfo(*cpuinfo);
  char line[1024];
  std::snprintf(line, sizeof line, "CPU Name: %s", values.name.c_str());
  log_line(line);
  // atoi stops at the point, so "2400.000" prints 2400, and an absent clock prints 0.
  std::snprintf(line, sizeof line, "CPU Speed: %dMHz", std::atoi(values.mhz.c_str()));
  log_line(line);

  long total_mb = 0;
  long free_mb = 0;
  struct sysinfo info{};
  if (::sysinfo(&info) == 0) {
    // sysinfo counts memory in blocks of mem_unit bytes: 4194304 blocks of 4096 bytes, shifted
    // right by 20, give 16384 MB. A unit of 0 is taken as 1 so that the product does not become 0.
    unsigned long long unit = info.mem_unit == 0 ? 1 : info.mem_unit;
    total_mb = static_cast<long>((info.totalram * unit) >> 20);
    free_mb = static_cast<long>((info.freeram * unit) >> 20);
  }
  std::snprintf(line, sizeof line, "Physical Memory:  %ldMB Total, %ldMB Free", total_mb, free_mb);
  log_line(line);

  unsigned eax = 0;
  unsigned edx = 0;
#if defined(__x86_64__) || defined(__i386__)
  unsigned ebx = 0;
  unsigned ecx = 0;
  // __get_cpuid returns 0 when leaf 1 is not supported; the zeros then decode to all-zero fields.
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
    eax = 0;
    edx = 0;
  }
#endif
  cpu_identity id = decode_cpu_identity(eax, edx);
  core_count cores = count_cores(sources.cpu_folder);
  std::snprintf(line, sizeof line,
                "stepping id: %u, model %u, family %u, type %u, extmodel %u, extfamily %u, HTT %u, logical cores %u, "
                "total cores %u",
                id.stepping, id.model, id.family, id.type, id.extmodel, id.extfamily, id.htt, cores.logical,
                cores.total);
  log_line(line);
  log_line(k_rule);
}
