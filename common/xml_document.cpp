// Parsing, navigation, in-place editing and UTF-8 file transfer of xml_document.
#include "common/xml_document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <unordered_map>

#include "common/UtilsEx.h"
#include "platform/code_page.h"

namespace {

// Offsets are 32-bit, and the index costs about 40 bytes per element: far
// beyond any configuration file, far below an overflow or a runaway allocation.
constexpr std::size_t k_max_text = std::size_t{1} << 28;

constexpr std::size_t npos = std::u16string::npos;

bool is_space(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; }

// Where a tag name stops.
bool ends_name(char16_t c) {
  return is_space(c) || c == u'<' || c == u'>' || c == u'=' || c == u'\\' || c == u'/' || c == u'?' ||
         c == u'!';
}

// Letters, ":", "_" and anything above "`", so every non-ASCII character.
bool starts_tag_name(char16_t c) {
  return (c >= u'A' && c <= u'Z') || c == u':' || c == u'_' || c > u'`';
}

std::u16string ascii(const char* s) { return std::u16string(s, s + std::char_traits<char>::length(s)); }
std::u16string number(long long n) { return ascii(std::to_string(n).c_str()); }

// The system's reason for the last failure, first line only.
std::u16string system_error_text(int error) {
  std::string message = std::system_category().message(error);
  auto cut = message.find_first_of("\r\n");
  if (cut != std::string::npos) message.resize(cut);
  return xml_document::decode_utf8(message);
}

// One attribute of a start tag. Spans are offsets into the document text; the
// value span includes its quotes.
struct attribute_span {
  std::size_t name_begin = 0, name_end = 0;
  bool has_value = false;
  std::size_t value_begin = 0, value_end = 0;
  bool quoted = false;
};

// Walks a start tag from `pos` (just after the tag name), reporting each
// attribute to `visit` until it returns true. Returns the offset of the ">"
// that ends the tag (with `empty` set for "/>"), the offset where the walk
// stopped early, or npos when the text ends inside the tag. A quoted value may
// hold ">"; an unquoted one ends at whitespace or ">".
template <typename Visit>
std::size_t walk_start_tag(std::u16string_view t, std::size_t pos, bool& empty, std::size_t& last_token_end,
                           Visit visit) {
  const std::size_t n = t.size();
  empty = false;
  last_token_end = pos;
  std::size_t i = pos;
  for (;;) {
    while (i < n && is_space(t[i])) ++i;
    if (i >= n) return npos;
    if (t[i] == u'>') return i;
    if (t[i] == u'/' && i + 1 < n && t[i + 1] == u'>') {
      empty = true;
      return i + 1;
    }
    attribute_span a;
    a.name_begin = i;
    while (i < n && !is_space(t[i]) && t[i] != u'=' && t[i] != u'>' && !(t[i] == u'/' && i + 1 < n && t[i + 1] == u'>')) ++i;
    a.name_end = i;
    std::size_t j = i;
    while (j < n && is_space(t[j])) ++j;
    if (j < n && t[j] == u'=') {
      ++j;
      while (j < n && is_space(t[j])) ++j;
      if (j >= n) return npos;
      a.has_value = true;
      a.value_begin = j;
      if (t[j] == u'"' || t[j] == u'\'') {
        auto close = t.find(t[j], j + 1);
        if (close == npos) return npos;
        a.quoted = true;
        a.value_end = close + 1;
      } else {
        std::size_t k = j;
        while (k < n && !is_space(t[k]) && t[k] != u'>') ++k;
        if (k >= n) return npos;
        a.value_end = k;
      }
      i = a.value_end;
    }
    last_token_end = i;
    if (a.name_end > a.name_begin || a.has_value) {
      if (visit(a)) return i;
    } else {
      ++i;  // a lone character that starts nothing; step over it
    }
  }
}

// Whether `requested` names the tag `tag`. A request may go on after the name
// with one of " =/[]" (a path-like form kept for compatibility).
bool names_match(std::u16string_view requested, std::u16string_view tag) {
  if (requested.empty()) return true;
  if (requested.size() < tag.size() || requested.substr(0, tag.size()) != tag) return false;
  if (requested.size() == tag.size()) return true;
  return std::u16string_view(u" =/[]").find(requested[tag.size()]) != npos;
}

}  // namespace

// ---------------------------------------------------------------------------
// Element index

void xml_document::element_index::reset(std::size_t capacity) {
  blocks_.clear();
  capacity_ = 0;
  size_ = 0;
  grow_to(capacity < 1 ? 1 : capacity);
}

void xml_document::element_index::grow_to(std::size_t capacity) {
  const std::size_t block = 0x10000;
  for (std::size_t b = 0; b * block < capacity; ++b) {
    if (b >= blocks_.size()) blocks_.emplace_back();
    std::size_t want = std::min(block, capacity - b * block);
    if (blocks_[b].size() < want) blocks_[b].resize(want);
  }
  capacity_ = capacity;
}

std::int32_t xml_document::element_index::append() {
  if (static_cast<std::size_t>(size_) >= capacity_) grow_to(capacity_ + capacity_ / 2 + 1);
  std::int32_t i = size_++;
  (*this)[i] = element_record{};
  return i;
}

// ---------------------------------------------------------------------------
// Construction, text, files

xml_document::xml_document() { parse_text(); }

void xml_document::set_text(std::u16string text) {
  text_ = std::move(text);
  load_result_.clear();
  result_.clear();
  // The old index no longer describes the text.
  index_.reset(1);
  index_.append();
  index_[0].length = static_cast<std::int32_t>(std::min(text_.size(), k_max_text));
  parent_ = current_ = child_ = 0;
  well_formed_ = false;
}

namespace {

struct fd_closer {
  int fd;
  ~fd_closer() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads up to `size` bytes into `buffer`; returns the count, or -1 with errno.
ssize_t read_fully(int fd, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t got = ::read(fd, buffer + done, size - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

bool xml_document::load_file(const std::u16string& path) {
  fd_closer file{::open(wide_to_utf8(path).c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    result_ = load_result_ = system_error_text(errno);
    return false;
  }
  struct stat st{};
  if (::fstat(file.fd, &st) != 0) {
    result_ = load_result_ = system_error_text(errno);
    return false;
  }
  // One read of the size the file has, plus one byte to notice growth; files
  // without a size (pipes, /proc) are read block by block.
  std::size_t capacity = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 65536;
  if (capacity > k_max_text + 1) {
    result_ = load_result_ = system_error_text(EFBIG);
    return false;
  }
  // Not zero-filled: every byte used is read.
  std::unique_ptr<char[]> bytes(new char[capacity]);
  std::size_t size = 0;
  for (;;) {
    ssize_t got = read_fully(file.fd, bytes.get() + size, capacity - size);
    if (got < 0) {
      result_ = load_result_ = system_error_text(errno != 0 ? errno : EIO);
      return false;
    }
    size += static_cast<std::size_t>(got);
    if (size > k_max_text) {
      result_ = load_result_ = system_error_text(EFBIG);
      return false;
    }
    if (size < capacity) break;
    std::size_t larger = std::min(capacity * 2, k_max_text + 1);
    std::unique_ptr<char[]> grown(new char[larger]);
    std::memcpy(grown.get(), bytes.get(), size);
    bytes = std::move(grown);
    capacity = larger;
  }
  std::u16string decoded = decode_utf8(std::string_view(bytes.get(), size));
  bytes.reset();
  std::u16string message = number(static_cast<long long>(size)) + u" bytes to " +
                           number(static_cast<long long>(decoded.size())) + u" wide chars";
  set_text(std::move(decoded));
  result_ = load_result_ = message;
  return true;
}

bool xml_document::save_file(const std::u16string& path) {
  std::FILE* f = std::fopen(wide_to_utf8(path).c_str(), "wb");
  if (f == nullptr) {
    result_ = system_error_text(errno);
    return false;
  }
  std::string bytes = encode_utf8(text_);
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  int error = ok ? 0 : errno;
  // Buffered bytes reach the file only at close; a full disk shows up here.
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok) {
    result_ = number(static_cast<long long>(text_.size())) + u" wide chars to " +
              number(static_cast<long long>(bytes.size())) + u" bytes";
  } else {
    result_ = system_error_text(error != 0 ? error : EIO);
  }
  return ok;
}

std::u16string xml_document::decode_utf8(std::string_view bytes) {
  // Never more units than bytes. Decoded into a small block that is appended
  // as it fills, so the result is written once and never zero-filled first.
  std::u16string out;
  out.reserve(bytes.size());
  char16_t block[4096];
  constexpr std::size_t k_flush_at = sizeof block / sizeof block[0] - 2;  // room for a surrogate pair
  std::size_t o = 0;
  const std::size_t n = bytes.size();
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < n) {
    if (o >= k_flush_at) {
      out.append(block, o);
      o = 0;
    }
    unsigned char b = in[i];
    if (b == 0) break;
    if (b < 0x80) {
      block[o++] = static_cast<char16_t>(b);
      ++i;
      continue;
    }
    int extra;
    char32_t cp;
    if (b >= 0xC0 && b <= 0xDF) {
      extra = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF7) {
      extra = 3;
      cp = b & 0x07;
    } else {
      block[o++] = u'?';
      ++i;
      continue;
    }
    ++i;
    int got = 0;
    while (got < extra && i < n && (in[i] & 0xC0) == 0x80) {
      cp = (cp << 6) | (in[i] & 0x3F);
      ++i;
      ++got;
    }
    // A cut sequence is one "?"; decoding resumes at the byte that broke it.
    // An overlong NUL is one too: saved as a NUL byte it would cut the file
    // short on the next load.
    if (got < extra || cp > 0x10FFFF || cp == 0) {
      block[o++] = u'?';
    } else if (cp >= 0x10000) {
      cp -= 0x10000;
      block[o++] = static_cast<char16_t>(0xD800 + (cp >> 10));
      block[o++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      block[o++] = static_cast<char16_t>(cp);
    }
  }
  out.append(block, o);
  return out;
}

std::string xml_document::encode_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDFFF) {
      if (c <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
        ++i;
      } else {
        out += '?';  // half a pair cannot be written as UTF-8
        continue;
      }
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      code_page::append_utf8(out, c);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Parsing

std::u16string_view xml_document::tag_name(std::int32_t element) const {
  const element_record& r = index_[element];
  return std::u16string_view(text_).substr(static_cast<std::size_t>(r.start) + 1,
                                           static_cast<std::size_t>(r.name_length));
}

void xml_document::link_last_child(std::int32_t parent, std::int32_t child) {
  element_record& p = index_[parent];
  index_[child].parent = parent;
  index_[child].next = 0;
  if (p.first_child == 0) {
    p.first_child = child;
    index_[child].prev = child;
  } else {
    std::int32_t last = index_[p.first_child].prev;
    index_[last].next = child;
    index_[child].prev = last;
    index_[p.first_child].prev = child;
  }
}

// Closes an open element that has no end tag: it keeps only its start tag and
// its children become its following siblings. It must be its parent's last
// child, which holds for every element still open.
void xml_document::close_without_end_tag(std::int32_t element) {
  element_record& e = index_[element];
  e.missing_end = true;
  e.length = e.start_tag_length;
  e.end_tag_length = 0;
  std::int32_t first = e.first_child;
  if (first == 0) return;
  std::int32_t parent = e.parent;
  std::int32_t last = index_[first].prev;
  for (std::int32_t c = first; c != 0; c = index_[c].next) index_[c].parent = parent;
  e.first_child = 0;
  e.next = first;
  index_[first].prev = element;
  index_[index_[parent].first_child].prev = last;
}

bool xml_document::parse_text() {
  const std::u16string_view t(text_);
  const std::size_t n = t.size();
  index_.reset(n / 64 + 8);
  index_.append();  // record 0: the document
  parent_ = current_ = child_ = 0;

  std::u16string error;
  auto fail = [&](std::u16string e) {
    if (error.empty()) error = std::move(e);
  };
  // Only the first error is kept: later ones are not even built.
  const auto failed = [&] { return !error.empty(); };
  auto at = [](std::size_t offset) { return number(static_cast<long long>(offset)); };

  if (n == 0) {
    fail(u"Empty document");
  } else if (n > k_max_text) {
    fail(u"Document too large");
  } else {
    index_[0].length = static_cast<std::int32_t>(n);
    std::vector<std::int32_t> open;
    std::unordered_map<std::u16string_view, std::int32_t> open_names;
    bool counting = false;
    auto unterminated = [&](const char* word, std::size_t node) {
      fail(ascii(word) + u" at offset " + at(node) + u" unterminated");
    };
    auto incorrect = [&](const char* what, std::size_t node) {
      fail(u"Incorrect " + ascii(what) + u" at offset " + at(node));
    };
    std::size_t i = 0;
    while (i < n) {
      if (t[i] != u'<') {
        // Whitespace or text: both run to the next "<".
        auto next = t.find(u'<', i);
        i = next == npos ? n : next;
        continue;
      }
      const std::size_t node = i;
      if (node + 1 >= n) {
        unterminated("tag", node);
        break;
      }
      const char16_t c = t[node + 1];
      if (c == u'/') {
        auto gt = t.find(u'>', node + 2);
        if (gt == npos) {
          unterminated("Element end tag", node);
          break;
        }
        std::size_t name_end = node + 2;
        while (name_end < gt && !ends_name(t[name_end])) ++name_end;
        std::u16string_view name = t.substr(node + 2, name_end - node - 2);
        std::size_t k = open.size();
        if (k == 0 || tag_name(open[k - 1]) != name) {
          // Off the well-formed path: count the open names from here on, so an
          // end tag that matches nothing costs no walk down the open elements.
          if (!counting) {
            counting = true;
            for (std::int32_t e : open) ++open_names[tag_name(e)];
          }
          auto it = open_names.find(name);
          if (it == open_names.end() || it->second == 0) {
            k = 0;
          } else {
            while (k > 0 && tag_name(open[k - 1]) != name) --k;
          }
        }
        if (k == 0) {
          if (!failed()) fail(u"No start tag for end tag '" + std::u16string(name) + u"' at offset " + at(node + 1));
        } else {
          std::size_t match = k - 1;
          if (match + 1 < open.size()) {
            std::int32_t inner = open.back();
            if (!failed())
              fail(u"End tag '" + std::u16string(name) + u"' at offset " + at(node + 1) +
                 u" does not match start tag '" + std::u16string(tag_name(inner)) + u"' at offset " +
                 at(static_cast<std::size_t>(index_[inner].start)));
            // Outermost first, so each moved child moves only once.
            for (std::size_t j = match + 1; j < open.size(); ++j) {
              if (counting) --open_names[tag_name(open[j])];
              close_without_end_tag(open[j]);
            }
            open.resize(match + 1);
          }
          if (counting) --open_names[name];
          element_record& e = index_[open.back()];
          e.end_tag_length = static_cast<std::int32_t>(gt + 1 - node);
          e.length = static_cast<std::int32_t>(gt + 1 - static_cast<std::size_t>(e.start));
          open.pop_back();
        }
        i = gt + 1;
      } else if (c == u'?') {
        auto end = t.find(u"?>", node + 2);
        if (end == npos) {
          unterminated("Processing instruction", node);
          break;
        }
        i = end + 2;
      } else if (c == u'!') {
        if (node + 2 >= n) {
          unterminated("tag", node);
          break;
        }
        const char16_t d = t[node + 2];
        if (d == u'-') {
          if (node + 3 >= n) {
            unterminated("tag", node);
            break;
          }
          if (t[node + 3] != u'-') {
            incorrect("comment tag", node);
            i = node + 1;
            continue;
          }
          auto end = t.find(u"-->", node + 4);
          if (end == npos) {
            unterminated("Comment", node);
            break;
          }
          i = end + 3;
        } else if (d == u'[') {
          if (node + 3 >= n) {
            unterminated("tag", node);
            break;
          }
          if (t[node + 3] != u'C') {
            incorrect("tag", node);
            i = node + 1;
            continue;
          }
          auto end = t.find(u"]]>", node + 3);
          if (end == npos) {
            unterminated("CDATA Section", node);
            break;
          }
          i = end + 3;
        } else if (d == u'D') {
          std::size_t j = node + 3;
          while (j < n && t[j] != u'>') {
            if (t[j] == u'[') {
              auto close = t.find(u']', j + 1);
              j = close == npos ? n : close;
            }
            ++j;
          }
          if (j >= n) {
            unterminated("Doctype", node);
            break;
          }
          i = j + 1;
        } else if (d == u'E' || d == u'A' || d == u'N') {
          auto end = t.find(u'>', node + 3);
          if (end == npos) {
            unterminated("Doctype", node);
            break;
          }
          i = end + 1;
        } else {
          incorrect("! tag", node);
          i = node + 1;
        }
      } else if (starts_tag_name(c)) {
        std::size_t name_end = node + 1;
        while (name_end < n && !ends_name(t[name_end])) ++name_end;
        bool empty = false;
        std::size_t last_token = 0;
        std::size_t gt = walk_start_tag(t, name_end, empty, last_token, [](const attribute_span&) { return false; });
        if (gt == npos) {
          unterminated("Element tag", node);
          break;
        }
        std::int32_t e = index_.append();
        element_record& r = index_[e];
        r.start = static_cast<std::int32_t>(node);
        r.start_tag_length = static_cast<std::int32_t>(gt + 1 - node);
        r.name_length = static_cast<std::int32_t>(name_end - node - 1);
        r.length = r.start_tag_length;
        link_last_child(open.empty() ? 0 : open.back(), e);
        if (!empty) {
          open.push_back(e);
          if (counting) ++open_names[tag_name(e)];
        }
        i = gt + 1;
      } else {
        incorrect("tag name character", node);
        i = node + 1;
      }
    }
    if (!open.empty()) {
      std::int32_t inner = open.back();
      fail(u"Element '" + std::u16string(tag_name(inner)) + u"' at offset " +
           at(static_cast<std::size_t>(index_[inner].start)) + u" not ended");
      for (std::int32_t e : open) close_without_end_tag(e);
    }
    std::int32_t roots = 0;
    for (std::int32_t e = index_[0].first_child; e != 0 && roots < 2; e = index_[e].next) ++roots;
    if (roots == 0) fail(u"No root element");
    if (roots > 1) fail(u"Root element has sibling");
  }

  well_formed_ = error.empty();
  if (well_formed_) {
    result_ = load_result_;
  } else {
    result_ = load_result_.empty() ? error : load_result_ + u", " + error;
  }
  return well_formed_;
}

// ---------------------------------------------------------------------------
// Navigation and attributes

bool xml_document::next_element(std::u16string_view name) {
  std::int32_t candidate = current_ != 0 ? index_[current_].next : index_[parent_].first_child;
  for (; candidate != 0; candidate = index_[candidate].next) {
    if (names_match(name, tag_name(candidate))) {
      current_ = candidate;
      parent_ = index_[candidate].parent;
      child_ = 0;
      return true;
    }
  }
  return false;
}

bool xml_document::enter_element() {
  if (current_ == 0) return false;
  parent_ = current_;
  current_ = 0;
  child_ = 0;
  return true;
}

bool xml_document::leave_element() {
  if (parent_ == 0) return false;
  current_ = parent_;
  parent_ = index_[parent_].parent;
  child_ = 0;
  return true;
}

std::u16string xml_document::get_attribute(std::u16string_view name) const {
  if (current_ == 0) return {};
  const std::u16string_view t(text_);
  const element_record& r = index_[current_];
  std::size_t after_name = static_cast<std::size_t>(r.start) + 1 + tag_name(current_).size();
  bool empty = false;
  std::size_t last_token = 0;
  std::u16string value;
  walk_start_tag(t, after_name, empty, last_token, [&](const attribute_span& a) {
    if (t.substr(a.name_begin, a.name_end - a.name_begin) != name) return false;
    if (a.has_value) {
      std::size_t begin = a.value_begin + (a.quoted ? 1 : 0);
      std::size_t end = a.value_end - (a.quoted ? 1 : 0);
      value = unescape(t.substr(begin, end - begin));
    }
    return true;
  });
  return value;
}

// Keeps every record's offsets and lengths true after text_[pos, pos+old_length)
// is replaced: later records move, records around the span grow or shrink.
void xml_document::replace_span(std::size_t pos, std::size_t old_length, std::u16string_view with) {
  text_.replace(pos, old_length, with);
  const auto delta = static_cast<std::int32_t>(with.size()) - static_cast<std::int32_t>(old_length);
  const auto p = static_cast<std::int32_t>(pos);
  const auto span_end = static_cast<std::int32_t>(pos + old_length);
  for (std::int32_t i = 1; i < index_.size(); ++i) {
    element_record& r = index_[i];
    if (r.start >= span_end) {
      r.start += delta;
    } else if (r.start <= p && r.start + r.length > span_end) {
      r.length += delta;
    }
  }
  index_[0].length = static_cast<std::int32_t>(text_.size());
}

bool xml_document::set_attribute(std::u16string_view name, std::u16string_view value) {
  if (current_ == 0) return false;
  const std::u16string_view t(text_);
  const element_record& r = index_[current_];
  std::size_t after_name = static_cast<std::size_t>(r.start) + 1 + tag_name(current_).size();
  bool empty = false;
  std::size_t last_token = after_name;
  attribute_span found;
  bool exists = false;
  attribute_span last;
  bool any = false;
  walk_start_tag(t, after_name, empty, last_token, [&](const attribute_span& a) {
    last = a;
    any = true;
    if (t.substr(a.name_begin, a.name_end - a.name_begin) != name) return false;
    found = a;
    exists = true;
    return true;
  });
  const std::u16string quoted = u"\"" + escape_attribute(value) + u"\"";
  std::size_t pos, old_length;
  std::u16string with;
  if (exists && found.has_value) {
    pos = found.value_begin;
    old_length = found.value_end - found.value_begin;
    with = quoted;
  } else if (exists) {
    pos = found.name_end;
    old_length = 0;
    with = u"=" + quoted;
  } else if (any && last.has_value && !last.quoted && last.value_begin == last.value_end) {
    // A dangling "=" would read whatever follows as its value: go before it.
    pos = last.name_begin;
    old_length = 0;
    with = std::u16string(name) + u"=" + quoted + u" ";
    if (pos > 0 && !is_space(t[pos - 1])) with = u" " + with;
  } else {
    pos = last_token;
    old_length = 0;
    with = u" " + std::u16string(name) + u"=" + quoted;
  }
  const auto delta = static_cast<std::int32_t>(with.size()) - static_cast<std::int32_t>(old_length);
  replace_span(pos, old_length, with);
  index_[current_].start_tag_length += delta;
  return true;
}

bool xml_document::add_element(std::u16string_view name, std::u16string_view content) {
  const std::u16string n(name);
  std::u16string element = u"<" + n;
  std::int32_t start_tag_length, end_tag_length;
  if (content.empty()) {
    element += u"/>";
    start_tag_length = static_cast<std::int32_t>(element.size());
    end_tag_length = 0;
  } else {
    element += u">";
    start_tag_length = static_cast<std::int32_t>(element.size());
    element += escape_text(content) + u"</" + n + u">";
    end_tag_length = static_cast<std::int32_t>(n.size() + 3);
  }
  const std::u16string line = element + u"\r\n";

  std::size_t start;
  if (current_ != 0) {
    const element_record& cur = index_[current_];
    std::size_t end = static_cast<std::size_t>(cur.start) + static_cast<std::size_t>(cur.length);
    std::size_t pos = end;
    while (pos < text_.size() && is_space(text_[pos])) ++pos;
    // Land after the line break that ends the current element; text right
    // after it stays after the new element.
    if (pos < text_.size() && text_[pos] != u'<') pos = end;
    replace_span(pos, 0, line);
    start = pos;
  } else if (parent_ == 0) {
    start = text_.size();
    replace_span(start, 0, line);
  } else {
    const element_record p = index_[parent_];
    const std::size_t p_start = static_cast<std::size_t>(p.start);
    if (p.end_tag_length == 0 && !p.missing_end) {
      // "<p/>" opens: its "/" becomes ">", the new line and "</p", and the old
      // ">" closes the new end tag.
      const std::u16string p_name(tag_name(parent_));
      std::size_t slash = p_start + static_cast<std::size_t>(p.start_tag_length) - 2;
      // A "/" just before would make the new ">" close the tag again.
      const std::u16string open_tag = text_[slash - 1] == u'/' ? u" >" : u">";
      replace_span(slash, 1, open_tag + u"\r\n" + line + u"</" + p_name);
      element_record& opened = index_[parent_];
      opened.start_tag_length = static_cast<std::int32_t>(slash - p_start + open_tag.size());
      opened.end_tag_length = static_cast<std::int32_t>(p_name.size() + 3);
      start = slash + open_tag.size() + 2;
    } else if (p.missing_end) {
      start = p_start + static_cast<std::size_t>(p.start_tag_length);
      replace_span(start, 0, line);
    } else {
      std::size_t pos = p_start + static_cast<std::size_t>(p.length) - static_cast<std::size_t>(p.end_tag_length);
      bool no_content = p.length == p.start_tag_length + p.end_tag_length;
      replace_span(pos, 0, no_content ? u"\r\n" + line : line);
      start = pos + (no_content ? 2 : 0);
    }
  }

  std::int32_t e = index_.append();
  element_record& r = index_[e];
  r.start = static_cast<std::int32_t>(start);
  r.length = static_cast<std::int32_t>(element.size());
  r.start_tag_length = start_tag_length;
  r.name_length = static_cast<std::int32_t>(n.size());
  r.end_tag_length = end_tag_length;
  if (current_ != 0) {
    element_record& cur = index_[current_];
    r.parent = cur.parent;
    r.prev = current_;
    r.next = cur.next;
    if (cur.next != 0) {
      index_[cur.next].prev = e;
    } else {
      index_[index_[cur.parent].first_child].prev = e;
    }
    index_[current_].next = e;
  } else {
    link_last_child(parent_, e);
  }
  current_ = e;
  child_ = 0;
  return true;
}

// ---------------------------------------------------------------------------
// Escaping

namespace {

// The attribute table escapes both quotes as well; the text table does not.
std::u16string escape(std::u16string_view value, bool quotes) {
  std::u16string out;
  out.reserve(value.size());
  for (char16_t c : value) {
    switch (c) {
      case u'<': out += u"&lt;"; break;
      case u'&': out += u"&amp;"; break;
      case u'>': out += u"&gt;"; break;
      case u'\'': out += quotes ? u"&apos;" : u"'"; break;
      case u'"': out += quotes ? u"&quot;" : u"\""; break;
      case u'\0': break;  // cannot be written in XML at all
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::u16string xml_document::escape_attribute(std::u16string_view value) { return escape(value, true); }

std::u16string xml_document::escape_text(std::u16string_view value) { return escape(value, false); }

std::u16string xml_document::unescape(std::u16string_view value) {
  static constexpr struct {
    std::u16string_view reference;
    char16_t character;
  } k_named[] = {{u"&lt;", u'<'}, {u"&amp;", u'&'}, {u"&gt;", u'>'}, {u"&apos;", u'\''}, {u"&quot;", u'"'}};
  std::u16string out;
  out.reserve(value.size());
  const std::size_t n = value.size();
  std::size_t i = 0;
  while (i < n) {
    if (value[i] != u'&') {
      out += value[i++];
      continue;
    }
    bool done = false;
    for (const auto& named : k_named) {
      if (value.substr(i, named.reference.size()) == named.reference) {
        out += named.character;
        i += named.reference.size();
        done = true;
        break;
      }
    }
    if (done) continue;
    // "&#" digits ";" or "&#x" hex digits ";", the ";" at most seven
    // characters after the "#" or "x".
    if (i + 1 < n && value[i + 1] == u'#') {
      bool hex = i + 2 < n && value[i + 2] == u'x';
      std::size_t marker = i + (hex ? 2 : 1);
      std::size_t j = marker + 1;
      char32_t cp = 0;
      while (j < n && j - marker <= 7) {
        char16_t c = value[j];
        int digit = -1;
        if (c >= u'0' && c <= u'9') {
          digit = c - u'0';
        } else if (hex && c >= u'a' && c <= u'f') {
          digit = c - u'a' + 10;
        } else if (hex && c >= u'A' && c <= u'F') {
          digit = c - u'A' + 10;
        }
        if (digit < 0) break;
        cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(digit);
        ++j;
      }
      bool closed = j < n && value[j] == u';' && j - marker <= 7 && j > marker + 1;
      // A character outside Unicode, or NUL, is no reference: keep the text.
      if (closed && cp != 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
        if (cp >= 0x10000) {
          out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
          out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
          out += static_cast<char16_t>(cp);
        }
        i = j + 1;
        continue;
      }
    }
    out += u'&';
    ++i;
  }
  return out;
}
