// Prints file_md5 of each argument with its throughput, for the comparison script.
#include <chrono>
#include <cstdio>
#include <sys/stat.h>

#include "common/UtilsEx.h"
#include "common/file_md5.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    struct stat st{};
    ::stat(argv[i], &st);
    auto start = std::chrono::steady_clock::now();
    std::string digest = file_md5(utf8_to_wide(argv[i]));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s  %s  %.1f MB/s\n", digest.c_str(), argv[i], st.st_size / 1e6 / secs);
  }
  return 0;
}
