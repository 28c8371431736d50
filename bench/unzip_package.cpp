// Unpacks a package the way the update program does, for timing against unzip:
//   unzip_package <package.zip> <folder>            staged install over <folder>
//   unzip_package --extract <package.zip> <folder>  the unpacker alone
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>

#include "updater/Unzipper.h"
#include "updater/installer.h"

int main(int argc, char** argv) {
  bool extract_only = argc == 4 && std::strcmp(argv[1], "--extract") == 0;
  if (argc != 3 && !extract_only) {
    std::fprintf(stderr, "usage: unzip_package [--extract] <package.zip> <folder>\n");
    return 2;
  }
  const char* package = argv[argc - 2];
  const char* folder = argv[argc - 1];
  try {
    std::filesystem::create_directories(folder);
    if (extract_only) {
      zipper::Unzipper unzipper(package);
      unzipper.set_strict_writes(true);
      unzipper.extract(folder, {});
    } else {
      installer::install_package(package, folder, {}, {});
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "unzip_package: %s\n", e.what());
    return 1;
  }
  return 0;
}
