// Parsing, errors, navigation, attribute escaping, in-place edits and UTF-8
// files of xml_document.
#include "common/xml_document.h"

#include <gtest/gtest.h>

#include <string>

#include "common/UtilsEx.h"
#include "tests/support/test_support.h"

namespace {


// Drives xml_document through parsing, walking, editing and saving, and compares exact texts,
// results and attribute values. Many tests start at this helper, which returns the document even
// when parsing fails, because a damaged one can still be walked. A parsed document stands before
// its first top-level element: next_element moves along siblings, enter_element and leave_element
// change the level, and the attribute calls work on the element reached. Edits change the text and
// the index of its elements together, so several tests parse the edited text afresh and check that
// both agree.
xml_document parsed(const std::u16string& text, bool* well_formed = nullptr) {
  xml_document doc;
  doc.set_text(text);
  bool ok = doc.parse_text();
  if (well_formed != nullptr) *well_formed = ok;
  return doc;
}

}  // namespace

TEST(xml_document, new_document_is_empty_and_not_well_formed) {
  xml_document doc;
  EXPECT_EQ(doc.result(), u"Empty document");
  EXPECT_FALSE(doc.well_formed());
  EXPECT_TRUE(doc.text().empty());
  // An empty name matches any element, so this fails only because there is none.
  EXPECT_FALSE(doc.next_element(u""));
  EXPECT_FALSE(doc.enter_element());
  EXPECT_FALSE(doc.set_attribute(u"a", u"b"));
  EXPECT_EQ(doc.get_attribute(u"a"), u"");
}

TEST(xml_document, parse_errors_name_the_first_fault_and_its_offset) {
  struct parse_case {
    std::u16string text;
    std::u16string error;  // empty: well-formed
  };
  // Offsets count from 0. An end tag without its start tag is placed at its "/", other faults at
  // their "<": in <a><b></a> the last tag begins at 6 and is reported at 7, while b is reported at
  // 3.
  const parse_case cases[] = {
      {u"", u"Empty document"},
      {u"  just text  ", u"No root element"},
      {u"<!-- only a comment -->", u"No root element"},
      {u"<a/><b/>", u"Root element has sibling"},
      {u"<a></b></a>", u"No start tag for end tag 'b' at offset 4"},
      {u"<a><b></a>", u"End tag 'a' at offset 7 does not match start tag 'b' at offset 3"},
      {u"<a><b><c></a>", u"End tag 'a' at offset 10 does not match start tag 'c' at offset 6"},
      {u"<a><b>", u"Element 'b' at offset 3 not ended"},
      {u"<a><b", u"Element tag at offset 3 unterminated"},
      {u"<a><b x=\"1>\r\n", u"Element tag at offset 3 unterminated"},
      {u"<a></a", u"Element end tag at offset 3 unterminated"},
      {u"<a><?pi x", u"Processing instruction at offset 3 unterminated"},
      {u"<a><!-- c", u"Comment at offset 3 unterminated"},
      {u"<a><![CDATA[x", u"CDATA Section at offset 3 unterminated"},
      {u"<!DOCTYPE a [<!ELEMENT a ANY>]", u"Doctype at offset 0 unterminated"},
      {u"<!DOCTYPE a [<!ELEMENT a ANY>", u"Doctype at offset 0 unterminated"},
      {u"<!ENTITY x", u"Doctype at offset 0 unterminated"},
      {u"<a>x<", u"tag at offset 4 unterminated"},
      {u"<a>x<!", u"tag at offset 4 unterminated"},
      {u"<a>x<1/></a>", u"Incorrect tag name character at offset 4"},
      {u"<a>< b/></a>", u"Incorrect tag name character at offset 3"},
      {u"<a><!x></a>", u"Incorrect ! tag at offset 3"},
      {u"<a><!-x></a>", u"Incorrect comment tag at offset 3"},
      {u"<a><![x></a>", u"Incorrect tag at offset 3"},
      // Only the first fault is reported.
      {u"<a></b><c>", u"No start tag for end tag 'b' at offset 4"},
      {u"<a><b></a><c/>", u"End tag 'a' at offset 7 does not match start tag 'b' at offset 3"},
      {u"<r><a><a></x></a></x></a></r>", u"No start tag for end tag 'x' at offset 10"},
      {u"<a><b><a><c></a></b></a>", u"End tag 'a' at offset 13 does not match start tag 'c' at offset 9"},
      // Offsets count UTF-16 units: the clef takes two.
      {u"<a>\U0001D11E</b></a>", u"No start tag for end tag 'b' at offset 6"},
      // Names compare case-sensitively.
      {u"<a></A>", u"No start tag for end tag 'A' at offset 4"},
      // Every node kind, in a well-formed document.
      {u"\uFEFF<?xml version=\"1.0\"?>\r\n<!DOCTYPE a [<!ELEMENT a ANY>]>\r\n<!-- c -->\r\n"
       u"<a x='1>2' y=\"a'b\" z=plain><![CDATA[<b>]]>text<b/><c></c></a>\r\n",
       u""},
      {u"<\u4E2D\u6587 k=\"v\">\u6587\u5B57</\u4E2D\u6587>", u""},
      {u"<_x:y/>", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(wide_to_utf8(c.text));
    bool ok = false;
    xml_document doc = parsed(c.text, &ok);
    EXPECT_EQ(ok, c.error.empty());
    // The value returned by parse_text and the state kept in the document must agree.
    EXPECT_EQ(doc.well_formed(), c.error.empty());
    // After set_text a good parse leaves the result empty; after load_file the byte counts remain
    // there, as the next test shows.
    EXPECT_EQ(doc.result(), c.error);
  }
}

TEST(xml_document, parse_error_follows_the_load_result) {
  test_support::temp_dir dir;
  const std::string path = dir.path() + "/a.xml";
  struct load_case {
    std::string bytes;
    std::u16string result;
  };
  // A parse error is added to the load message after a comma and does not replace it. In the last
  // row the Chinese character takes three bytes but one UTF-16 unit, so 3 + 3 + 4 = 10 bytes
  // become 3 + 1 + 4 = 8.
  const load_case cases[] = {
      {"<a>", u"3 bytes to 3 wide chars, Element 'a' at offset 0 not ended"},
      {"", u"0 bytes to 0 wide chars, Empty document"},
      {"<a>\xE4\xB8\xAD</a>", u"10 bytes to 8 wide chars"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    test_support::write_file(path, c.bytes);
    xml_document doc;
    ASSERT_TRUE(doc.load_file(utf8_to_wide(path)));
    doc.parse_text();
    EXPECT_EQ(doc.result(), c.result);
  }
}

TEST(xml_document, navigation_still_works_on_a_damaged_document) {
  // The root is never closed, and neither is "b": their children become their
  // following siblings, so every element is still found.
  bool ok = true;
  xml_document doc = parsed(u"<root>\r\n<a x=\"1\"/>\r\n<b y='2'>\r\n<c z=\"3\"/>\r\n", &ok);
  EXPECT_FALSE(ok);
  // The innermost open element is the one named, not the root. It starts behind <root> with its
  // line break (8 units) and the a element with its own (12), hence 20.
  EXPECT_EQ(doc.result(), u"Element 'b' at offset 20 not ended");
  // No enter_element is needed from here to c: all four elements stand on the top level.
  ASSERT_TRUE(doc.next_element(u"root"));
  ASSERT_TRUE(doc.next_element(u"a"));
  EXPECT_EQ(doc.get_attribute(u"x"), u"1");
  ASSERT_TRUE(doc.next_element(u"b"));
  EXPECT_EQ(doc.get_attribute(u"y"), u"2");
  ASSERT_TRUE(doc.next_element(u"c"));
  EXPECT_EQ(doc.get_attribute(u"z"), u"3");

  // A mismatched end tag closes the inner element there; the outer one keeps
  // its later children.
  doc = parsed(u"<r><a><b k=\"1\"/></r>", &ok);
  EXPECT_FALSE(ok);
  ASSERT_TRUE(doc.next_element(u"r"));
  ASSERT_TRUE(doc.enter_element());
  ASSERT_TRUE(doc.next_element(u"a"));
  ASSERT_TRUE(doc.enter_element());
  // The mismatched </r> closed a as an empty element, so b is no longer inside it.
  EXPECT_FALSE(doc.next_element(u"b"));
  // Leaving makes a the current element again, and the next search goes on behind it, where b now
  // stands.
  ASSERT_TRUE(doc.leave_element());
  ASSERT_TRUE(doc.next_element(u"b"));
  EXPECT_EQ(doc.get_attribute(u"k"), u"1");
}

TEST(xml_document, next_element_matches_whole_names_among_siblings_only) {
  // log, login and Login are there to catch a match on a prefix or one that ignores case.
  xml_document doc = parsed(u"<lumo><log n=\"1\"/><login n=\"2\"><inner/></login><Login n=\"3\"/><login n=\"4\"/></lumo>");
  ASSERT_TRUE(doc.well_formed());
  EXPECT_FALSE(doc.next_element(u"login"));  // not a top-level element
  ASSERT_TRUE(doc.next_element(u"lumo"));
  // Entering stops before the first child, so the search that follows can still find that one.
  ASSERT_TRUE(doc.enter_element());
  ASSERT_TRUE(doc.next_element(u"login"));
  EXPECT_EQ(doc.get_attribute(u"n"), u"2");
  EXPECT_FALSE(doc.next_element(u"inner"));  // a child, not a sibling
  EXPECT_EQ(doc.get_attribute(u"n"), u"2");  // a failed search leaves the position
  ASSERT_TRUE(doc.next_element(u"login"));
  EXPECT_EQ(doc.get_attribute(u"n"), u"4");  // "Login" differs in case
  EXPECT_FALSE(doc.next_element(u"login"));

  struct name_case {
    std::u16string name;
    std::u16string found;  // value of n, empty when nothing matches
  };
  // An empty name takes the first element. The name asked for is compared only up to its "/", so
  // "login/x" finds login, while "logi" and "loginx" must match nothing.
  const name_case cases[] = {
      {u"", u"1"}, {u"lo", u""}, {u"logi", u""}, {u"login", u"2"}, {u"loginx", u""}, {u"Login", u"3"}, {u"log", u"1"},
      {u"login/x", u"2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(wide_to_utf8(c.name));
    xml_document d = parsed(doc.text());
    ASSERT_TRUE(d.next_element(u"lumo"));
    ASSERT_TRUE(d.enter_element());
    EXPECT_EQ(d.next_element(c.name), !c.found.empty());
    // When nothing matches there is no current element on this level, and the attribute reads as
    // empty.
    EXPECT_EQ(d.get_attribute(u"n"), c.found);
  }
}

TEST(xml_document, walks_a_document_larger_than_one_index_block) {
  // 70,000 children need more than one 65,536-record block.
  std::u16string text = u"<r>";
  const int count = 70000;
  for (int i = 0; i < count; ++i) text += u"<e i=\"" + xml_document::decode_utf8(std::to_string(i)) + u"\"/>";
  text += u"</r>";
  xml_document doc = parsed(text);
  ASSERT_TRUE(doc.well_formed());
  ASSERT_TRUE(doc.next_element(u"r"));
  ASSERT_TRUE(doc.enter_element());
  int seen = 0;
  while (doc.next_element(u"e")) {
    // Compares children 0, 9973 and so on up to 69811, and the last, 69999. The final two lie
    // beyond the first 65,536 records, so a wrong step into the second block would show.
    if (seen % 9973 == 0 || seen == count - 1) {
      ASSERT_EQ(doc.get_attribute(u"i"), xml_document::decode_utf8(std::to_string(seen)));
    }
    ++seen;
  }
  EXPECT_EQ(seen, count);
  // Appending after the last one still lands inside the root.
  ASSERT_TRUE(doc.add_element(u"tail"));
  // The failed search left the position on the last child, so the tail was added behind it. Had it
  // landed after </r>, this parse would report a sibling of the root.
  xml_document again = parsed(doc.text());
  EXPECT_TRUE(again.well_formed());
}

TEST(xml_document, many_unclosed_elements_become_siblings) {
  std::u16string text;
  const int count = 100000;
  for (int i = 0; i < count; ++i) text += u"<a>";
  bool ok = true;
  xml_document doc = parsed(text, &ok);
  EXPECT_FALSE(ok);
  // The last element opened is the innermost: 99,999 tags of three units come before it, which
  // gives 299997.
  EXPECT_EQ(doc.result(), u"Element 'a' at offset 299997 not ended");
  int seen = 0;
  while (doc.next_element(u"a")) ++seen;
  // The loop never enters an element, so reaching the full count proves that all of them lie on
  // one level.
  EXPECT_EQ(seen, count);
}

TEST(xml_document, mismatched_end_tags_keep_the_outer_structure) {
  bool ok = true;
  // The first </a> meets c as the innermost open element and closes it along with the nearest open
  // a. The root stays open, so </b> and the last </a> still find their start tags.
  xml_document doc = parsed(u"<a><b><a><c k=\"1\"><d/></a></b><e/></a>", &ok);
  EXPECT_FALSE(ok);
  ASSERT_TRUE(doc.next_element(u"a"));
  ASSERT_TRUE(doc.enter_element());
  ASSERT_TRUE(doc.next_element(u"b"));
  ASSERT_TRUE(doc.enter_element());
  ASSERT_TRUE(doc.next_element(u"a"));
  ASSERT_TRUE(doc.enter_element());
  ASSERT_TRUE(doc.next_element(u"c"));  // c lost its end tag, not its place
  EXPECT_EQ(doc.get_attribute(u"k"), u"1");
  ASSERT_TRUE(doc.next_element(u"d"));  // c's child follows it
  ASSERT_TRUE(doc.leave_element());
  ASSERT_TRUE(doc.leave_element());
  // Two steps out lead from the inner a's children to b, whose next sibling is e.
  ASSERT_TRUE(doc.next_element(u"e"));

  // Deep nesting and many end tags that match nothing: every one is reported
  // once (the first is kept) and the walk stays linear.
  std::u16string text;
  const int depth = 50000;
  for (int i = 0; i < depth; ++i) text += u"<a>";
  for (int i = 0; i < depth; ++i) text += u"</b>";
  for (int i = 0; i < depth; ++i) text += u"</a>";
  doc = parsed(text, &ok);
  EXPECT_FALSE(ok);
  // The 50,000 start tags take 150,000 units; the first </b> begins there and its "/" is one
  // further.
  EXPECT_EQ(doc.result(), u"No start tag for end tag 'b' at offset 150001");
  int levels = 0;
  // Each round goes one level down. The loop ends inside the innermost element, where there is no
  // child to find.
  while (doc.next_element(u"a")) {
    ++levels;
    doc.enter_element();
  }
  // Full depth shows that the stray </b> tags closed nothing.
  EXPECT_EQ(levels, depth);
}

TEST(xml_document, get_attribute_decodes_references) {
  struct value_case {
    std::u16string written;  // as it stands between double quotes
    std::u16string read;
  };
  // Anything that cannot be decoded stays as written. The longest references decoded here have
  // nine units from "&" to ";", such as &#123456;, while &#1234567; has ten. Zero, surrogate
  // halves and values above U+10FFFF are refused. Decoding is a single pass, so &amp;amp; gives
  // &amp; and not a bare "&".
  const value_case cases[] = {
      {u"&lt;&amp;&gt;&apos;&quot;", u"<&>'\""},
      {u"&#65;&#x42;&#x4e2d;&#x4E2D;", u"AB\u4E2D\u4E2D"},
      {u"&#x1F600;", u"\U0001F600"},
      {u"&#123456;", u"\U0001E240"},
      {u"a & b", u"a & b"},
      {u"&unknown; &amp", u"&unknown; &amp"},
      {u"&#; &#x; &#12a; &#", u"&#; &#x; &#12a; &#"},
      {u"&#1234567;", u"&#1234567;"},  // the ";" comes too late
      {u"&#x0000041;", u"&#x0000041;"},
      {u"&#0; &#xD800; &#x110000;", u"&#0; &#xD800; &#x110000;"},
      {u"&amp;amp;", u"&amp;"},
      {u"tail&", u"tail&"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(wide_to_utf8(c.written));
    xml_document doc = parsed(u"<a v=\"" + c.written + u"\"/>");
    ASSERT_TRUE(doc.next_element(u"a"));
    EXPECT_EQ(doc.get_attribute(u"v"), c.read);
  }
}

TEST(xml_document, get_attribute_reads_every_quoting_form) {
  xml_document doc = parsed(
      u"<a  one='say \"hi\"'\r\n two = \"2\" three=plain four=\"x>y\" name2=\"no\" name=\"yes\" name=\"second\" flag/>");
  ASSERT_TRUE(doc.well_formed());
  ASSERT_TRUE(doc.next_element(u"a"));
  // Single quotes delimit this value, so the double quotes inside it are plain characters.
  EXPECT_EQ(doc.get_attribute(u"one"), u"say \"hi\"");
  EXPECT_EQ(doc.get_attribute(u"two"), u"2");
  EXPECT_EQ(doc.get_attribute(u"three"), u"plain");
  EXPECT_EQ(doc.get_attribute(u"four"), u"x>y");
  // name2 stands earlier and must not match on its beginning; of the two attributes called name,
  // the first counts.
  EXPECT_EQ(doc.get_attribute(u"name"), u"yes");
  EXPECT_EQ(doc.get_attribute(u"nam"), u"");
  // An attribute without a value reads the same as one that is missing, so callers cannot tell
  // them apart this way.
  EXPECT_EQ(doc.get_attribute(u"flag"), u"");
  EXPECT_EQ(doc.get_attribute(u"missing"), u"");
}

TEST(xml_document, set_attribute_escapes_and_reads_back) {
  const std::u16string values[] = {
      u"plain", u"", u"say \"hi\"", u"it's", u"a<b>c", u"Tom & Jerry", u"&amp; stays literal", u"&#65;",
      u"\u5F20\u4E09 \U0001F600",
  };
  for (const auto& v : values) {
    SCOPED_TRACE(wide_to_utf8(v));
    xml_document doc;
    // The added element becomes the current one, so set_attribute works on it without a search.
    doc.add_element(u"a");
    ASSERT_TRUE(doc.set_attribute(u"v", v));
    EXPECT_EQ(doc.text(), u"<a v=\"" + xml_document::escape_attribute(v) + u"\"/>\r\n");
    xml_document back = parsed(doc.text());
    ASSERT_TRUE(back.well_formed());
    ASSERT_TRUE(back.next_element(u"a"));
    // Holds for "&amp; stays literal" only because the "&" itself is escaped on writing; otherwise
    // it would come back as a single "&".
    EXPECT_EQ(back.get_attribute(u"v"), v);
  }
  EXPECT_EQ(xml_document::escape_attribute(u"<&>'\""), u"&lt;&amp;&gt;&apos;&quot;");
  // Escaping is not idempotent: text that is already escaped gets escaped again, so it must be
  // applied exactly once.
  EXPECT_EQ(xml_document::escape_attribute(u"&amp;"), u"&amp;amp;");
  // In element text a quote ends nothing, so only the angle brackets and the ampersand are
  // replaced.
  EXPECT_EQ(xml_document::escape_text(u"<&>'\""), u"&lt;&amp;&gt;'\"");
}

TEST(xml_document, set_attribute_replaces_value_in_place) {
  const std::u16string text =
      u"<?xml version=\"1.0\"?>\n<root>\n  <a x='old' y=\"2\"/>\n  <b  x = \"1\" >text</b>\n</root>\n";
  xml_document doc = parsed(text);
  ASSERT_TRUE(doc.well_formed());
  ASSERT_TRUE(doc.next_element(u"root"));
  ASSERT_TRUE(doc.enter_element());
  ASSERT_TRUE(doc.next_element(u"a"));
  // The longer value pushes everything behind it along, so the spans of b and of the root's end
  // tag must move with it, or the later edits would cut into the wrong place.
  ASSERT_TRUE(doc.set_attribute(u"x", u"a much longer value"));
  ASSERT_TRUE(doc.set_attribute(u"x", u"v\"2"));  // a second time: still one attribute
  ASSERT_TRUE(doc.next_element(u"b"));
  ASSERT_TRUE(doc.set_attribute(u"x", u""));
  ASSERT_TRUE(doc.set_attribute(u"new", u"n"));
  // Only the value is rewritten, and in double quotes: x='old' becomes x="v&quot;2", while the
  // blanks around the "=" in b stay. The new attribute goes in before the blank that precedes ">".
  EXPECT_EQ(doc.text(),
            u"<?xml version=\"1.0\"?>\n<root>\n  <a x=\"v&quot;2\" y=\"2\"/>\n  <b  x = \"\" new=\"n\" >text</b>\n</root>\n");
  // The index followed the edits: adding after b lands inside the root.
  ASSERT_TRUE(doc.add_element(u"c"));
  EXPECT_EQ(doc.text(),
            u"<?xml version=\"1.0\"?>\n<root>\n  <a x=\"v&quot;2\" y=\"2\"/>\n  <b  x = \"\" new=\"n\" >text</b>\n"
            u"<c/>\r\n</root>\n");
  xml_document back = parsed(doc.text());
  ASSERT_TRUE(back.well_formed());
  ASSERT_TRUE(back.next_element(u"root"));
  ASSERT_TRUE(back.enter_element());
  ASSERT_TRUE(back.next_element(u"a"));
  EXPECT_EQ(back.get_attribute(u"x"), u"v\"2");
  EXPECT_EQ(back.get_attribute(u"y"), u"2");
  ASSERT_TRUE(back.next_element(u"c"));
}

TEST(xml_document, set_attribute_adds_after_the_last_token) {
  struct add_case {
    std::u16string before, after;
  };
  // The new attribute follows the last token, ahead of any blank or line break before the tag's
  // end. In <a n> the name already stands there without a value, so it receives one and is not
  // written twice.
  const add_case cases[] = {
      {u"<a/>", u"<a n=\"v\"/>"},
      {u"<a />", u"<a n=\"v\" />"},
      {u"<a x=\"1\" />", u"<a x=\"1\" n=\"v\" />"},
      {u"<a x='1'></a>", u"<a x='1' n=\"v\"></a>"},
      {u"<a\r\n  x=1\r\n>t</a>", u"<a\r\n  x=1 n=\"v\"\r\n>t</a>"},
      {u"<a flag/>", u"<a flag n=\"v\"/>"},
      {u"<a n>t</a>", u"<a n=\"v\">t</a>"},
      // A dangling "=" would take the new attribute as its value: it goes before it.
      {u"<a=>t</a>", u"<a n=\"v\" =>t</a>"},
      {u"<a x=>t</a>", u"<a n=\"v\" x=>t</a>"},
      {u"<a y=\"1\" x= >t</a>", u"<a y=\"1\" n=\"v\" x= >t</a>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(wide_to_utf8(c.before));
    xml_document doc = parsed(c.before);
    ASSERT_TRUE(doc.next_element(u"a"));
    ASSERT_TRUE(doc.set_attribute(u"n", u"v"));
    EXPECT_EQ(doc.text(), c.after);
    // Read through the index that the edit adjusted; the parse below checks the text on its own.
    EXPECT_EQ(doc.get_attribute(u"n"), u"v");
    xml_document back = parsed(doc.text());
    EXPECT_TRUE(back.well_formed());
    ASSERT_TRUE(back.next_element(u"a"));
    EXPECT_EQ(back.get_attribute(u"n"), u"v");
  }
}

TEST(xml_document, built_document_has_one_element_per_line) {
  xml_document doc;
  ASSERT_TRUE(doc.add_element(u"root"));
  ASSERT_TRUE(doc.enter_element());
  ASSERT_TRUE(doc.add_element(u"first"));
  ASSERT_TRUE(doc.set_attribute(u"k", u"1"));
  ASSERT_TRUE(doc.add_element(u"second"));
  ASSERT_TRUE(doc.set_attribute(u"k", u"2"));
  // An element is first written as an empty tag. Adding a child opened the root and gave it an end
  // tag, and each added element brings its own line break.
  EXPECT_EQ(doc.text(), u"<root>\r\n<first k=\"1\"/>\r\n<second k=\"2\"/>\r\n</root>\r\n");

  // Going back to the first element and adding puts the new one between.
  ASSERT_TRUE(doc.leave_element());
  // Leaving and entering again puts the position back before the first child; without that, a
  // search for first from second would fail.
  ASSERT_TRUE(doc.enter_element());
  ASSERT_TRUE(doc.next_element(u"first"));
  // The second argument is the element's text, given plain and escaped on writing.
  ASSERT_TRUE(doc.add_element(u"middle", u"a<b & c>"));
  // middle holds text but no child element yet, so deep is placed behind the text, before the end
  // tag.
  ASSERT_TRUE(doc.enter_element());
  ASSERT_TRUE(doc.add_element(u"deep"));
  ASSERT_TRUE(doc.set_attribute(u"d", u"&"));
  EXPECT_EQ(doc.text(),
            u"<root>\r\n<first k=\"1\"/>\r\n<middle>a&lt;b &amp; c&gt;<deep d=\"&amp;\"/>\r\n</middle>\r\n"
            u"<second k=\"2\"/>\r\n</root>\r\n");

  // The index kept by the edits agrees with a fresh parse.
  {
    xml_document fresh = parsed(doc.text());
    ASSERT_TRUE(fresh.well_formed());
    ASSERT_TRUE(fresh.next_element(u"root"));
    ASSERT_TRUE(fresh.enter_element());
    ASSERT_TRUE(fresh.next_element(u"first"));
    ASSERT_TRUE(fresh.next_element(u"middle"));
    ASSERT_TRUE(fresh.enter_element());
    ASSERT_TRUE(fresh.next_element(u"deep"));
    EXPECT_EQ(fresh.get_attribute(u"d"), u"&");
    ASSERT_TRUE(fresh.leave_element());
    ASSERT_TRUE(fresh.next_element(u"second"));
    EXPECT_EQ(fresh.get_attribute(u"k"), u"2");
  }
  ASSERT_TRUE(doc.leave_element());
  // second has been pushed along by each insertion before it, so finding it and reading its
  // attribute tests the adjusted offsets.
  ASSERT_TRUE(doc.next_element(u"second"));
  EXPECT_EQ(doc.get_attribute(u"k"), u"2");
}

TEST(xml_document, add_element_opens_and_fills_parents) {
  struct add_case {
    std::u16string before, after;
  };
  // An empty tag loses only its "/", so the blank in <p x="1" /> stays before the ">". A line
  // break is put after the start tag unless one is there already or a child comes first.
  const add_case cases[] = {
      {u"<p/>", u"<p>\r\n<n/>\r\n</p>"},
      {u"<p x=\"1\" />\r\n", u"<p x=\"1\" >\r\n<n/>\r\n</p>\r\n"},
      {u"<p></p>", u"<p>\r\n<n/>\r\n</p>"},
      {u"<p>\r\n</p>", u"<p>\r\n<n/>\r\n</p>"},
      {u"<p><c/></p>", u"<p><c/><n/>\r\n</p>"},
      // A stray "/" before "/>" must not close the opened start tag.
      {u"<p//>", u"<p/ >\r\n<n/>\r\n</p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(wide_to_utf8(c.before));
    xml_document doc = parsed(c.before);
    ASSERT_TRUE(doc.next_element(u"p"));
    ASSERT_TRUE(doc.enter_element());
    // No child is current right after entering, and the new element goes behind the existing ones:
    // c stays ahead of n.
    ASSERT_TRUE(doc.add_element(u"n"));
    EXPECT_EQ(doc.text(), c.after);
    ASSERT_TRUE(doc.set_attribute(u"a", u"b"));  // the new element's span is right
    xml_document back = parsed(doc.text());
    ASSERT_TRUE(back.well_formed());
    ASSERT_TRUE(back.next_element(u"p"));
    ASSERT_TRUE(back.enter_element());
    ASSERT_TRUE(back.next_element(u"n"));
    EXPECT_EQ(back.get_attribute(u"a"), u"b");
  }
}

TEST(xml_document, add_element_after_current_skips_the_line_break) {
  struct add_case {
    std::u16string before, after;
  };
  // The place for the new element is found by skipping all white space after the current one. In
  // the second row it therefore takes over the indentation, and the comment moves to the start of
  // the next line. Text directly behind the element, as in the third row, is not skipped.
  const add_case cases[] = {
      {u"<p>\r\n<a/>\r\n<c/>\r\n</p>", u"<p>\r\n<a/>\r\n<n/>\r\n<c/>\r\n</p>"},
      {u"<p>\r\n<a/>\r\n  <!-- c -->\r\n</p>", u"<p>\r\n<a/>\r\n  <n/>\r\n<!-- c -->\r\n</p>"},
      {u"<p><a/>text<c/></p>", u"<p><a/><n/>\r\ntext<c/></p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(wide_to_utf8(c.before));
    xml_document doc = parsed(c.before);
    ASSERT_TRUE(doc.next_element(u"p"));
    ASSERT_TRUE(doc.enter_element());
    ASSERT_TRUE(doc.next_element(u"a"));
    ASSERT_TRUE(doc.add_element(u"n"));
    EXPECT_EQ(doc.text(), c.after);
    EXPECT_TRUE(parsed(doc.text()).well_formed());
  }
}

TEST(xml_document, utf8_decoding_and_encoding) {
  struct decode_case {
    std::string bytes;
    std::u16string text;
  };
  // A broken sequence gives one "?" and reading goes on at the byte that broke it, so the "A"
  // survives. The literals are split there because "A" would otherwise be read as part of the hex
  // escape. F8 is no lead byte, so each of its five bytes gives its own "?". The row with an
  // explicit length of 5 carries a real NUL, where the text ends.
  const decode_case cases[] = {
      {"a\xC3\xA9\xE4\xB8\xAD", u"a\u00E9\u4E2D"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xEF\xBB\xBF<a/>", u"\uFEFF<a/>"},
      {"\xC3" "A", u"?A"},
      {"\xE4\xB8" "A", u"?A"},
      {"\x80\xBF", u"??"},
      {"\xF8\x88\x80\x80\x80", u"?????"},
      {"\xF4\x90\x80\x80", u"?"},  // above U+10FFFF
      {"\xC0\xAF", u"/"},          // overlong forms are not checked
      {"a\xC0\x80" "b", u"a?b"},    // but a NUL in the text would end the saved file there
      {"a\xE0\x80\x80" "b", u"a?b"},
      {std::string("ab\0cd", 5), u"ab"},
      {"\xE4", u"?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(xml_document::decode_utf8(c.bytes), c.text);
  }
  // The last character is a surrogate pair in UTF-16 and must come out as one sequence of four
  // bytes, not two of three.
  EXPECT_EQ(xml_document::encode_utf8(u"a\u00E9\u4E2D\U0001F600"), "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
  // Half a pair has no encoding, so it becomes "?", whether the high half ends the text or the low
  // half stands alone.
  EXPECT_EQ(xml_document::encode_utf8(std::u16string(u"x") + char16_t(0xD83D)), "x?");
  EXPECT_EQ(xml_document::encode_utf8(std::u16string(1, char16_t(0xDE00)) + u"y"), "?y");
}

TEST(xml_document, byte_order_mark_is_text_before_the_root) {
  test_support::temp_dir dir;
  const std::string path = dir.path() + "/bom.xml";
  test_support::write_file(path, "\xEF\xBB\xBF<lumo>\r\n<login name=\"x\"/>\r\n</lumo>\r\n");
  xml_document doc;
  ASSERT_TRUE(doc.load_file(utf8_to_wide(path)));
  EXPECT_EQ(doc.text().front(), u'\uFEFF');
  ASSERT_TRUE(doc.parse_text());
  // The mark is three bytes in the file and one unit in the text, which accounts for the
  // difference of two.
  EXPECT_EQ(doc.result(), u"39 bytes to 37 wide chars");
  ASSERT_TRUE(doc.next_element(u"lumo"));
  ASSERT_TRUE(doc.enter_element());
  ASSERT_TRUE(doc.next_element(u"login"));
  EXPECT_EQ(doc.get_attribute(u"name"), u"x");
  const std::string copy = dir.path() + "/copy.xml";
  ASSERT_TRUE(doc.save_file(utf8_to_wide(copy)));
  // The mark is kept as an ordinary character and encoded again on saving, so no special handling
  // may drop or double it.
  EXPECT_EQ(test_support::read_file(copy), test_support::read_file(path));
}

TEST(xml_document, file_read_and_saved_untouched_keeps_every_byte) {
  test_support::temp_dir dir;
  const std::string path = dir.path() + "/in.xml";
  // Plain line feeds, a tab, single and missing quotes, odd blanks and no final line break: any
  // tidying on load or save would change at least one of them.
  const std::string bytes =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!-- \xE5\xAD\xA6\xE7\x94\x9F -->\n"
      "<lumo>\n"
      "\t<updater   version='4' />\n"
      "    <login pwd=\"p&amp;w\" name=\"\xE5\xBC\xA0\xE4\xB8\x89\" remember=1></login>\n"
      "  <![CDATA[ <kept> ]]>\n"
      "</lumo>";
  test_support::write_file(path, bytes);
  xml_document doc;
  ASSERT_TRUE(doc.load_file(utf8_to_wide(path)));
  ASSERT_TRUE(doc.parse_text());
  ASSERT_TRUE(doc.next_element(u"lumo"));
  ASSERT_TRUE(doc.enter_element());
  ASSERT_TRUE(doc.next_element(u"login"));
  EXPECT_EQ(doc.get_attribute(u"pwd"), u"p&w");
  EXPECT_EQ(doc.get_attribute(u"name"), u"\u5F20\u4E09");
  EXPECT_EQ(doc.get_attribute(u"remember"), u"1");
  const std::string out = dir.path() + "/out.xml";
  ASSERT_TRUE(doc.save_file(utf8_to_wide(out)));
  EXPECT_EQ(test_support::read_file(out), bytes);
  // Saving replaces the load message with its own counts. The sizes are computed, as the Chinese
  // characters make units and bytes differ.
  const std::u16string expected_result =
      xml_document::decode_utf8(std::to_string(doc.text().size()) + " wide chars to " + std::to_string(bytes.size()) + " bytes");
  EXPECT_EQ(doc.result(), expected_result);
}

TEST(xml_document, file_failures_keep_the_text_and_say_why) {
  test_support::temp_dir dir;
  xml_document doc;
  // Gives the document some text, so that a failed load which cleared it would be noticed.
  doc.add_element(u"kept");
  const std::u16string before = doc.text();

  EXPECT_FALSE(doc.load_file(utf8_to_wide(dir.path() + "/missing.xml")));
  // The expected results are the system's own messages for the error, here the one for a missing
  // file.
  EXPECT_EQ(doc.result(), u"No such file or directory");
  EXPECT_EQ(doc.text(), before);

  EXPECT_FALSE(doc.load_file(utf8_to_wide(dir.path())));  // a folder opens but cannot be read
  EXPECT_EQ(doc.result(), u"Is a directory");
  EXPECT_EQ(doc.text(), before);

  EXPECT_FALSE(doc.save_file(utf8_to_wide(dir.path() + "/no/such/folder.xml")));
  EXPECT_EQ(doc.result(), u"No such file or directory");

  // An empty text writes an empty file.
  xml_document empty;
  const std::string path = dir.path() + "/empty.xml";
  ASSERT_TRUE(empty.save_file(utf8_to_wide(path)));
  EXPECT_EQ(empty.result(), u"0 wide chars to 0 bytes");
  EXPECT_EQ(test_support::read_file(path), "");
  // Loading an empty file is a success, so unlike the failures above it does replace the text.
  ASSERT_TRUE(doc.load_file(utf8_to_wide(path)));
  EXPECT_TRUE(doc.text().empty());
  EXPECT_FALSE(doc.next_element(u"kept"));  // the old index went with the old text
}

TEST(xml_document, end_tags_under_a_long_open_name_stay_linear) {
  // Each end tag that does not match compares against the innermost open
  // element; its name must not be rescanned every time. A walk that rescans it
  // needs minutes here, far past the test's time limit.
  const std::size_t name_length = std::size_t{1} << 21;
  const std::size_t end_tags = 700000;
  // The end tags "</>" carry an empty name, so none of them closes the long element and it stays
  // innermost throughout.
  std::u16string text = u"<" + std::u16string(name_length, u'a') + u">";
  text.reserve(text.size() + 3 * end_tags);
  for (std::size_t i = 0; i < end_tags; ++i) text += u"</>";
  bool ok = true;
  xml_document doc = parsed(text, &ok);
  EXPECT_FALSE(ok);
  // "<", the name and ">" take name_length + 2 units, and the "/" of the first end tag comes one
  // after its "<".
  EXPECT_EQ(doc.result(), u"No start tag for end tag '' at offset " + utf8_to_wide(std::to_string(name_length + 3)));
  ASSERT_TRUE(doc.next_element(u""));
  // The unmatched end tags produced no elements of their own, so the long one has no sibling.
  EXPECT_FALSE(doc.next_element(u""));
}
