// Runs the update program's install and kills itself with SIGKILL at one point
// of its run, as a power cut or `kill -9` would, or with "stop" stops itself
// there (SIGSTOP) and goes on when continued:
//   install_until <package.zip> <installation> <point> <count> [stop]
// point "unpack": before the count-th entry is written; otherwise a checkpoint
// of the install journal ("staged", "journal", "moved", "committed",
// "cleaned") reached with that count. Exit 0 when the point never came.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "updater/installer.h"

int main(int argc, char** argv) {
  if (argc != 5 && !(argc == 6 && std::strcmp(argv[5], "stop") == 0)) {
    std::fprintf(stderr, "usage: install_until <package.zip> <installation> <point> <count> [stop]\n");
    return 2;
  }
  const int signal = argc == 6 ? SIGSTOP : SIGKILL;
  const std::string point = argv[3];
  const std::size_t count = std::stoul(argv[4]);
  std::size_t entries = 0;
  try {
    installer::install_package(
        argv[1], argv[2],
        [&](float) {
          if (point == "unpack" && ++entries == count) ::raise(signal);
        },
        {},
        [&](const char* reached, std::size_t n) {
          if (point == reached && n == count) ::raise(signal);
        });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "install_until: %s\n", e.what());
    return 1;
  }
  return 0;
}
