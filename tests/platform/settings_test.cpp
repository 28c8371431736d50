// Built-in deployment values and their environment overrides.
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/system_config.h"
#include "tests/support/test_support.h"

// The getters look at the environment on each call, so a variable set between two calls shows in
// the second. Values left over from the caller's environment are removed first.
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
  // The variable counts in MiB and the result in bytes: 1024 gives 1,073,741,824 and 3 gives
  // 3,145,728. LL keeps the shift in 64 bits.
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
  // The folder path ends in a slash, so the socket's name is appended without one.
  EXPECT_EQ(settings::runtime_folder_path(), "/run/user/1234/lumo/");
  EXPECT_EQ(settings::pen_socket_path(), "/run/user/1234/lumo/pen.sock");
  ::unsetenv("XDG_RUNTIME_DIR");
  // Without XDG_RUNTIME_DIR the user id keeps users apart in the shared /tmp: id 1000 gives
  // "/tmp/lumo-1000/".
  EXPECT_EQ(settings::runtime_folder_path(), "/tmp/lumo-" + std::to_string(::getuid()) + "/");
}

// The system configuration file: what it sets, what it refuses, and the
// environment still winning.
namespace {

// Gives a test its own configuration path and an environment that does not override the file.
// Nothing exists at the path until the test creates it.
struct config_env {
  config_env() {
    for (const char* name : {"LUMO_WEB_HOST", "LUMO_WEB_PORT", "LUMO_CLASSROOM_PORT", "LUMO_PEN_SOCKET", "XDG_RUNTIME_DIR"}) {
      ::unsetenv(name);
    }
    ::setenv("LUMO_SYSTEM_CONFIG", (dir.path() + "/student.conf").c_str(), 1);
  }
  ~config_env() {
    ::unsetenv("LUMO_SYSTEM_CONFIG");
    // Loaded values outlive the load call and serve the whole process, so without this reload one
    // test's file would still apply in the next. It must follow the unsetenv above, or the test's
    // own file would be read again.
    settings::load_system_config();  // missing: back to the built-in values
    for (const char* name : {"LUMO_WEB_HOST", "LUMO_WEB_PORT", "LUMO_CLASSROOM_PORT", "LUMO_PEN_SOCKET"}) {
      ::unsetenv(name);
    }
  }
  std::string path() const { return dir.path() + "/student.conf"; }
  // Members are built before the constructor's body, which already needs this path, and destroyed
  // after the destructor's body.
  test_support::temp_dir dir;
};

// The layout varies on purpose: a comment, spaces around "=" and one line ending in CR LF. None of
// this may reach the values.
const char* k_full_config =
    "# a school's deployment\n"
    "[network]\n"
    "web_host=10.0.0.5\n"
    "web_port = 8080\n"
    "classroom_port=34000\r\n"
    "pen_socket=/run/lumo/pen.sock\n";

}  // namespace

TEST(system_config_file, every_key_is_used_and_the_environment_wins) {
  config_env env;
  test_support::write_file(env.path(), k_full_config);
  settings::system_config_status status = settings::load_system_config();
  ASSERT_EQ(status.result, settings::system_config_status::state::loaded) << status.detail;
  EXPECT_EQ(status.path, env.path());
  // Values are reported in cleaned form: "web_port = 8080" becomes "web_port=8080", and the CR
  // after 34000 is gone.
  EXPECT_EQ(status.values, (std::vector<std::string>{"web_host=10.0.0.5", "web_port=8080", "classroom_port=34000",
                                                     "pen_socket=/run/lumo/pen.sock"}));
  EXPECT_EQ(settings::web_host_production(), "10.0.0.5");
  EXPECT_EQ(settings::web_port(), 8080);
  EXPECT_EQ(settings::classroom_port(), 34000);
  EXPECT_EQ(settings::pen_socket_path(), "/run/lumo/pen.sock");

  ::setenv("LUMO_WEB_HOST", "127.0.0.1", 1);
  ::setenv("LUMO_WEB_PORT", "18080", 1);
  ::setenv("LUMO_CLASSROOM_PORT", "4000", 1);
  ::setenv("LUMO_PEN_SOCKET", "/tmp/p.sock", 1);
  // No second load is made here, so the environment must be consulted when a getter is called, not
  // when the file is read.
  EXPECT_EQ(settings::web_host_production(), "127.0.0.1");
  EXPECT_EQ(settings::web_port(), 18080);
  EXPECT_EQ(settings::classroom_port(), 4000);
  EXPECT_EQ(settings::pen_socket_path(), "/tmp/p.sock");
  // An empty variable counts as unset, as it always has.
  ::setenv("LUMO_WEB_HOST", "", 1);
  // The fallback is the loaded file's value, not the built-in one.
  EXPECT_EQ(settings::web_host_production(), "10.0.0.5");
}

TEST(system_config_file, keys_left_out_keep_the_built_in_values) {
  config_env env;
  // "web_host=" with nothing after it is accepted and counts as left out, so the built-in address
  // stays.
  test_support::write_file(env.path(), "[network]\nclassroom_port=40000\nweb_host=\n");
  ASSERT_EQ(settings::load_system_config().result, settings::system_config_status::state::loaded);
  EXPECT_EQ(settings::classroom_port(), 40000);
  EXPECT_EQ(settings::web_host_production(), "198.51.100.7");
  EXPECT_EQ(settings::web_port(), 80);
  EXPECT_EQ(settings::pen_socket_path(), settings::runtime_folder_path() + "pen.sock");
}

TEST(system_config_file, missing_unreadable_and_garbled_files_leave_the_built_in_values) {
  config_env env;
  using state = settings::system_config_status::state;
  // make puts the row's case at the path it is given; "missing" does nothing. The binary text is
  // built with an explicit length because a C string would end at its zero byte.
  struct row {
    const char* name;
    std::function<void(const std::string&)> make;
    state expected;
  } rows[] = {
      {"missing", [](const std::string&) {}, state::missing},
      {"a folder", [](const std::string& p) { std::filesystem::create_directory(p); }, state::unreadable},
      {"garbled line", [](const std::string& p) { test_support::write_file(p, "[network]\nweb_port=8080\nthis is not ini\n"); },
       state::garbled},
      {"bad port", [](const std::string& p) { test_support::write_file(p, "[network]\nweb_host=10.0.0.5\nweb_port=80a\n"); },
       state::garbled},
      {"binary", [](const std::string& p) { test_support::write_file(p, std::string("[network]\nweb_port=8\0\x01", 21)); },
       state::garbled},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A good file first, so a failed read must also drop its values.
    std::filesystem::remove_all(env.path());
    // The removal above also clears a folder left by the row before, where no file could be
    // written.
    test_support::write_file(env.path(), k_full_config);
    ASSERT_EQ(settings::load_system_config().result, state::loaded);
    std::filesystem::remove_all(env.path());
    r.make(env.path());
    settings::system_config_status status = settings::load_system_config();
    // A file is taken whole or not at all. "garbled line" has a valid web_port=8080 before its bad
    // line, yet the port must be 80 afterwards.
    EXPECT_EQ(status.result, r.expected);
    // A missing file is a normal state and needs no explanation; the other failures must give one.
    if (r.expected != state::missing) {
      EXPECT_FALSE(status.detail.empty());
    }
    EXPECT_EQ(settings::web_host_production(), "198.51.100.7");
    EXPECT_EQ(settings::web_port(), 80);
    EXPECT_EQ(settings::classroom_port(), 34567);
    EXPECT_EQ(settings::pen_socket_path(), settings::runtime_folder_path() + "pen.sock");
  }
}

// A host may not carry a path, a user, a port or a leading "-". Ports run from 1 to 65535, so 0,
// 65536 and -1 are refused.
TEST(system_config_parse, refuses_what_would_change_an_address_or_path) {
  // Socket paths must be absolute, and ".." is refused only as a whole part: "/run/lumo/.." fails
  // while "/run/lumo/..pen.sock" passes. "/" with 107 letters makes 108 characters, and a Unix
  // socket address on Linux has 108 bytes including the ending zero.
  struct row {
    // A leading byte order mark is skipped. C3 starts a two-byte UTF-8 character that 28 cannot
    // finish, so that row is refused although its host line is good. The last row is ten bytes
    // over the limit and fails on size, even though its long line is only a comment.
    std::string text;
    bool ok;
    const char* error_part;  // in the error when refused
  } rows[] = {
      {"", true, ""},
      {"\xEF\xBB\xBF[network]\nweb_host=school-server.lan\n", true, ""},
      {"; comment\n  [ network ]  \n\tweb_port=65535\n", true, ""},
      {"[network]\nweb_host=10.0.0.5/evil\n", false, "line 2"},
      {"[network]\nweb_host=user@10.0.0.5\n", false, "web_host"},
      {"[network]\nweb_host=10.0.0.5:81\n", false, "web_host"},
      {"[network]\nweb_host=-x\n", false, "web_host"},
      {"[network]\nweb_port=0\n", false, "web_port"},
      {"[network]\nclassroom_port=65536\n", false, "classroom_port"},
      {"[network]\nclassroom_port=-1\n", false, "classroom_port"},
      {"[network]\npen_socket=run/pen.sock\n", false, "pen_socket"},
      {"[network]\npen_socket=/" + std::string(107, 'a') + "\n", false, "pen_socket"},
      {"[network]\npen_socket=/run/lumo/../../etc/pen.sock\n", false, "\"..\" part"},
      {"[network]\npen_socket=/run/lumo/..\n", false, "pen_socket"},
      {"[network]\npen_socket=/../pen.sock\n", false, "pen_socket"},
      {"[network]\npen_socket=/run/lumo/..pen.sock\n", true, ""},
      {"web_port=80\n", false, "outside any section"},
      {"[network\nweb_port=80\n", false, "line 1"},
      {"[]\n", false, "line 1"},
      {"[network]\n=80\n", false, "line 2"},
      {"[network]\nweb_host=10.0.0.5\n\xC3\x28\n", false, "UTF-8"},
      {"[network]\n" + std::string(k_system_config_max_bytes, '#'), false, "larger"},
  };
  for (const row& r : rows) {
    // Shortened because the last row is longer than the whole size limit.
    SCOPED_TRACE(r.text.substr(0, 60));
    // Fresh for each row, so a message from an earlier refusal cannot satisfy the search below.
    std::string error;
    std::vector<std::string> warnings;
    std::optional<system_config> got = parse_system_config(r.text, error, warnings);
    EXPECT_EQ(got.has_value(), r.ok) << error;
    if (!r.ok) {
      EXPECT_NE(error.find(r.error_part), std::string::npos) << error;
    }
  }
}

TEST(system_config_parse, unknown_keys_and_sections_are_ignored_with_a_warning) {
  std::string error;
  std::vector<std::string> warnings;
  // A section may be opened twice and both parts count: web_port comes from the first [network],
  // pen_socket from the second.
  std::optional<system_config> got = parse_system_config(
      "[display]\nweb_port=1\n[network]\nweb_port=81\nproxy=10.0.0.1\n[network]\npen_socket=/run/p.sock\n", error, warnings);
  ASSERT_TRUE(got.has_value()) << error;
  EXPECT_EQ(got->web_port, 81);  // the one in [display] was not taken
  EXPECT_EQ(got->pen_socket, "/run/p.sock");
  EXPECT_FALSE(got->web_host.has_value());
  // An ignored section gives one warning for itself and none for the keys inside it, so web_port=1
  // adds nothing. The warnings follow the order of the text.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("[display]"), std::string::npos);
  EXPECT_NE(warnings[1].find("proxy"), std::string::npos);
}

TEST(system_config_file, the_shipped_example_reads_and_each_key_works_once_uncommented) {
  const char* source = std::getenv("LUMO_SOURCE_DIR");
  // The variable must be set by whoever runs the tests. Stopping here also keeps a null pointer
  // out of std::string below.
  ASSERT_NE(source, nullptr);
  const std::string example = test_support::read_file(std::string(source) + "/packaging/student.conf");
  // Empty text parses without error and sets nothing, so an empty example would pass the next
  // checks unnoticed.
  ASSERT_FALSE(example.empty());
  std::string error;
  std::vector<std::string> warnings;
  std::optional<system_config> as_shipped = parse_system_config(example, error, warnings);
  ASSERT_TRUE(as_shipped.has_value()) << error;
  // The parser returns only what the text sets and fills in no defaults, so four empty values mean
  // the example has its keys commented out.
  EXPECT_FALSE(as_shipped->web_host || as_shipped->web_port || as_shipped->classroom_port || as_shipped->pen_socket);
  EXPECT_TRUE(warnings.empty());

  // An administrator removes the "#" in front of each key.
  std::string edited;
  std::istringstream in(example);
  for (std::string line; std::getline(in, line);) {
    // "#web_port=80" loses its "#", while "# a = b" stays a comment because a space follows the
    // sign. The size check comes first so that line[1] exists.
    if (line.size() > 1 && line[0] == '#' && line.find('=') != std::string::npos && line[1] != ' ') line.erase(0, 1);
    // getline drops the line end, so it is put back.
    edited += line + "\n";
  }
  std::optional<system_config> edited_config = parse_system_config(edited, error, warnings);
  ASSERT_TRUE(edited_config.has_value()) << error;
  // An empty optional never equals a value, so these lines check that a key was read as well as
  // what it holds. The 80 below is therefore from the file, although it matches the built-in port.
  EXPECT_EQ(edited_config->web_host, "10.0.0.5");
  EXPECT_EQ(edited_config->web_port, 80);
  EXPECT_EQ(edited_config->classroom_port, 34567);
  EXPECT_EQ(edited_config->pen_socket, "/run/lumo/pen.sock");
}
