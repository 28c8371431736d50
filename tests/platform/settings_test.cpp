// Built-in deployment values and their environment overrides.
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(settings, defaults_and_overrides) {
  ::unsetenv("LUMO_WEB_PORT");
  ::unsetenv("LUMO_SERVER_KEY");
  ::unsetenv("LUMO_WEB_HOST");
  ::unsetenv("LUMO_WEB_TEST_HOST");
  EXPECT_EQ(settings::web_port(), 80);
  EXPECT_EQ(settings::server_key(), "desk_probe");
  EXPECT_EQ(settings::server_secret().size(), 32u);
  EXPECT_EQ(settings::client_version(), 5);
  EXPECT_EQ(settings::updater_version(), "4");
  EXPECT_EQ(settings::classroom_port(), 34567);
  ::unsetenv("LUMO_DOWNLOAD_LIMIT_MB");
  EXPECT_EQ(settings::download_limit(), 1024LL << 20);
  ::setenv("LUMO_DOWNLOAD_LIMIT_MB", "3", 1);
  EXPECT_EQ(settings::download_limit(), 3LL << 20);
  ::unsetenv("LUMO_DOWNLOAD_LIMIT_MB");
  // Their kinds: a dotted IPv4 address of 12 characters, a host name of 28.
  EXPECT_EQ(settings::web_host_production().size(), 12u);
  EXPECT_EQ(settings::web_host_test().size(), 28u);

  ::setenv("LUMO_WEB_PORT", "18080", 1);
  ::setenv("LUMO_SERVER_KEY", "other", 1);
  EXPECT_EQ(settings::web_port(), 18080);
  EXPECT_EQ(settings::server_key(), "other");

  // A malformed number keeps the default rather than becoming 0.
  ::setenv("LUMO_WEB_PORT", "80x", 1);
  EXPECT_EQ(settings::web_port(), 80);
  ::unsetenv("LUMO_WEB_PORT");
  ::unsetenv("LUMO_SERVER_KEY");
}

TEST(settings, runtime_folder_follows_xdg) {
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1234", 1);
  EXPECT_EQ(settings::runtime_folder_path(), "/run/user/1234/lumo/");
  EXPECT_EQ(settings::pen_socket_path(), "/run/user/1234/lumo/pen.sock");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(settings::runtime_folder_path(), "/tmp/lumo-" + std::to_string(::getuid()) + "/");
}
