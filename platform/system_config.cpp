// Reading the deployment's configuration file: a small INI dialect, strict
// about values, since they end up in addresses and socket paths.
#include "platform/system_config.h"

#include <cstdint>

namespace {

// Turns the configuration file's bytes into a system_config. parse_system_config checks the size,
// drops a byte order mark and has is_text vet the whole text, then walks it line by line, carrying
// the current section along. Known keys under [network] pass port_of, is_host or is_socket_path
// before they are stored. The first bad line ends the parse with nullopt, while unknown sections
// and keys only add a warning. Trimmed pieces are views into the caller's text, so stored values
// are copied.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Well-formed UTF-8 with no control characters but tab, CR and LF.
bool is_text(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\r' && c != '\n') return false;
      if (c == 0x7f) return false;
      ++i;
      continue;
    }
    int extra = 0;
    std::uint32_t cp = 0;
    // C0 and C1 could only begin overlong forms, so two-byte sequences start at C2.
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Refuses a sequence cut off by the end of the text, before the loop below reads past it: E2
    // 82 alone gives 0 + 2 >= 2.
    if (i + static_cast<std::size_t>(extra) >= s.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      // Each following byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

std::optional<int> port_of(std::string_view v) {
  // Five digits at most keep n below 100000, so the sum cannot overflow; leading zeros pass,
  // "00080" being 80.
  if (v.empty() || v.size() > 5) return std::nullopt;
  int n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 65535) return std::nullopt;
  return n;
}

// The address goes into the web service's URL: only what a host name or a
// dotted IPv4 address can hold, so nothing can add a user, port or path.
bool is_host(std::string_view v) {
  if (v.empty() || v.size() > 253 || v.front() == '.' || v.front() == '-' || v.back() == '-') return false;
  for (char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return v.find("..") == std::string_view::npos;
}

// A Unix socket's path must fit sockaddr_un (108 bytes with the terminator).
// A ".." part would let the path climb out of the folder it names.
bool has_parent_part(std::string_view v) {
  std::size_t start = 0;
  // Runs once more when start equals the size, for the empty part after a final slash. Whole parts
  // are compared, so "/run/.." is caught but "/run/a..b" is not.
  while (start <= v.size()) {
    std::size_t end = v.find('/', start);
    if (end == std::string_view::npos) end = v.size();
    if (v.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

bool is_socket_path(std::string_view v) {
  return !v.empty() && v.front() == '/' && v.size() < 108 && !has_parent_part(v);
}

}  // namespace

std::optional<system_config> parse_system_config(std::string_view text, std::string& error,
                                                 std::vector<std::string>& warnings) {
  error.clear();
  warnings.clear();
  if (text.size() > k_system_config_max_bytes) {
    error = "larger than " + std::to_string(k_system_config_max_bytes) + " bytes";
    return std::nullopt;
  }
  // Left in place, the mark would stick to the first line and hide its "[" or "#".
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (!is_text(text)) {
    error = "not UTF-8 text";
    return std::nullopt;
  }

  system_config config;
  std::string section;
  bool in_section = false;
  int line_number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    // At the last line end is npos, and npos + 1 wraps to 0: nothing would be removed and the loop
    // would never finish.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++line_number;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view line = trim(raw);
    const std::string where = "line " + std::to_string(line_number) + ": ";
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;

    if (line.front() == '[') {
      if (line.back() != ']' || line.size() < 3) {
        error = where + "a section needs a name in brackets";
        return std::nullopt;
      }
      section = std::string(trim(line.substr(1, line.size() - 2)));
      // Kept apart from the name, which can be blank: "[ ]" passes the length check and trims to
      // nothing.
      in_section = true;
      if (section != "network") warnings.push_back(where + "section [" + section + "] is not known; ignored");
      continue;
    }

    // The first "=" splits the line, so a value may hold further ones.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      error = where + "expected key=value";
      return std::nullopt;
    }
    const std::string key(trim(line.substr(0, eq)));
    const std::string_view value = trim(line.substr(eq + 1));
    if (key.empty()) {
      error = where + "a value without a key";
      return std::nullopt;
    }
    if (!in_section) {
      error = where + key + " is outside any section";
      return std::nullopt;
    }
    // Comes after the syntax checks, so lines in an ignored section must still be key=value.
    if (section != "network") continue;
    // A blank value does not undo an earlier one: "web_port=80" followed by "web_port=" stays 80.
    // With two filled values the later wins.
    if (value.empty()) continue;  // left for the built-in value

    if (key == "web_host") {
      if (!is_host(value)) {
        error = where + "web_host must be a host name or a dotted IPv4 address";
        return std::nullopt;
      }
      config.web_host = std::string(value);
    } else if (key == "web_port" || key == "classroom_port") {
      std::optional<int> port = port_of(value);
      if (!port) {
        error = where + key + " must be a port number from 1 to 65535";
        return std::nullopt;
      }
      (key == "web_port" ? config.web_port : config.classroom_port) = port;
    } else if (key == "pen_socket") {
      if (!is_socket_path(value)) {
        error = where + "pen_socket must be an absolute path shorter than 108 bytes, without a \"..\" part";
        return std::nullopt;
      }
      config.pen_socket = std::string(value);
    } else {
      warnings.push_back(where + "key " + key + " is not known; ignored");
    }
  }
  // Reached only when no line was refused; an empty file gives a config with nothing set.
  return config;
}
