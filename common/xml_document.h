// A small XML document kept as UTF-16 text and edited in place, walked element
// by element; it reads and writes the configuration file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Not a general XML processor: no schema, namespaces or entity declarations.
// The text is kept exactly as loaded; edits insert into or replace spans of it,
// so a document that is only read is saved byte for byte as it came.
//
// Never throws, never logs. Each object is used by one thread at a time.
// Offsets in error texts count UTF-16 units from 0.
class xml_document {
 public:
  // An empty text, parsed once: result() reads "Empty document" and the
  // document is not well-formed until something is loaded or added.
  xml_document();

  // Reads the whole file as UTF-8 into the text (a byte-order mark stays as
  // U+FEFF, a NUL byte ends the text, a broken sequence becomes "?").
  // Does not parse. False when the file cannot be opened or read, or holds more
  // than 256 MiB; then the text is unchanged and result() holds the system's
  // reason ("File too large" for the last).
  bool load_file(const std::u16string& path);

  // Replaces the text without parsing (the in-memory counterpart of load_file).
  void set_text(std::u16string text);
  const std::u16string& text() const { return text_; }

  // Rebuilds the element index from the text and puts the position before the
  // first top-level element. True exactly when the text is well-formed with one
  // root element. An ill-formed text still gets an index of every element found,
  // so navigation works on a damaged document; result() then holds the first
  // error. An element whose end tag is missing holds no children: they become
  // its following siblings. A text over 256 Mi units is "Document too large".
  bool parse_text();
  bool well_formed() const { return well_formed_; }

  // Moves to the next sibling element named `name` (case-sensitive; an empty
  // name matches any element): after the current element, or from the first
  // child of the parent when there is none. False, position unchanged, when
  // there is no such element.
  bool next_element(std::u16string_view name);

  // Makes the current element the parent, with no current element. False when
  // there is no current element.
  bool enter_element();

  // Back up one level: the parent becomes the current element. False at the top.
  bool leave_element();

  // The attribute's value with references decoded; empty when there is no
  // current element or no such attribute.
  std::u16string get_attribute(std::u16string_view name) const;

  // Sets or adds the attribute on the current element; the value is escaped and
  // written in double quotes. False when there is no current element.
  bool set_attribute(std::u16string_view name, std::u16string_view value);

  // Adds "<name/>" (or "<name>text</name>" with `text` escaped) and a CR LF
  // after the current element, or as the last child of the parent, and makes it
  // current. Always true.
  bool add_element(std::u16string_view name, std::u16string_view text = {});

  // Writes the text as UTF-8 without a byte-order mark, creating or truncating
  // the file. False when it cannot be opened or fully written; result() says why.
  bool save_file(const std::u16string& path);

  // What the last load, parse or save did, for diagnostics.
  const std::u16string& result() const { return result_; }

  // The escaped forms written by set_attribute and add_element.
  static std::u16string escape_attribute(std::u16string_view value);
  static std::u16string escape_text(std::u16string_view value);
  // Decodes the five named references and numeric ones; any other ampersand stays.
  static std::u16string unescape(std::u16string_view value);

  // UTF-8 conversions as load_file and save_file do them.
  static std::u16string decode_utf8(std::string_view bytes);
  static std::string encode_utf8(std::u16string_view text);

 private:
  // One element: where it lies in the text and how it links to the others.
  // Record 0 is the document; its children are the top-level elements.
  struct element_record {
    std::int32_t start = 0;          // offset of "<"
    std::int32_t length = 0;         // start tag to end of end tag
    std::int32_t start_tag_length = 0;
    std::int32_t name_length = 0;    // measured once: end tags compare against it
    std::int32_t end_tag_length = 0;  // 0 for "<x/>" and for a missing end tag
    bool missing_end = false;
    std::int32_t parent = 0;
    std::int32_t first_child = 0;
    std::int32_t next = 0;
    std::int32_t prev = 0;  // the first child's prev is the last child
  };

  // Records in blocks of 65,536, numbered block << 16 | slot, so growing never
  // moves a whole index at once.
  class element_index {
   public:
    void reset(std::size_t capacity);
    std::int32_t append();  // a zeroed record; grows by half when full
    element_record& operator[](std::int32_t i) { return blocks_[i >> 16][i & 0xFFFF]; }
    const element_record& operator[](std::int32_t i) const { return blocks_[i >> 16][i & 0xFFFF]; }
    std::int32_t size() const { return size_; }

   private:
    void grow_to(std::size_t capacity);
    std::vector<std::vector<element_record>> blocks_;
    std::size_t capacity_ = 0;
    std::int32_t size_ = 0;
  };

  std::u16string_view tag_name(std::int32_t element) const;
  void link_last_child(std::int32_t parent, std::int32_t child);
  void close_without_end_tag(std::int32_t element);
  void replace_span(std::size_t pos, std::size_t old_length, std::u16string_view with);

  std::u16string text_;
  std::u16string result_;
  std::u16string load_result_;
  bool well_formed_ = false;
  element_index index_;
  std::int32_t parent_ = 0;
  std::int32_t current_ = 0;
  std::int32_t child_ = 0;
};
