// The update package's path.
#include "common/update_paths.h"

#include "common/UtilsEx.h"

// Builds the package's path by handing the URL's file name to join_path.
std::string update_package_path(const std::string& update_folder, const std::string& download_url) {
  return join_path(update_folder, file_name_of(download_url.c_str()));
}
