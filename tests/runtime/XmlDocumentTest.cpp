#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/XmlDocument.h"

namespace {

using AdvXMLParser::Document;
using AdvXMLParser::Element;
using AdvXMLParser::Node;
using AdvXMLParser::ParsingException;

// Node::write appends, so a fresh string on each call makes the result the text of this node
// alone.
std::string written(const Node& node) {
  HVNString out;
  node.write(out);
  return out.c_str();
}

std::string str(const HVNString& text) { return text.c_str(); }

// Parses from a heap copy of exactly the text's bytes, with no terminator after them, so that
// AddressSanitizer catches any read past the length.
std::unique_ptr<Document> parseExact(std::string_view text) {
  // An empty text still gets a valid, non-null pointer, because new char[0] is allowed. The copy
  // is freed on return, so the tests that read the tree afterwards also show that it does not lean
  // on the parsed buffer.
  std::unique_ptr<char[]> bytes(new char[text.size()]);
  std::copy(text.begin(), text.end(), bytes.get());
  return Document::parse(bytes.get(), text.size());
}

// "line:column text" of the parse failure, or "parsed".
std::string failureOf(std::string_view text) {
  // Only ParsingException is turned into text. Any other exception leaves this function and fails
  // the calling test.
  try {
    parseExact(text);
  } catch (const ParsingException& e) {
    return std::to_string(e.getLine()) + ":" + std::to_string(e.getColumn()) + " " + e.getMessage();
  }
  return "parsed";
}

// All start tags come first and then all end tags, so nested(2) is "<e><e></e></e>".
std::string nested(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<e>";
  for (int i = 0; i < depth; ++i) text += "</e>";
  return text;
}

// ---- writing

TEST(XmlWriter, NewDocumentIsDeclarationThenEmptyRoot) {
  Document document("event-list");
  EXPECT_EQ(str(document.getVersion()), "1.0");
  EXPECT_EQ(str(document.getEncoding()), "UTF-8");
  EXPECT_EQ(written(document), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<event-list/>");
}

TEST(XmlWriter, IndentsTwoBlanksPerLevelWithAttributesInInsertionOrder) {
  Document document("config");
  Element* root = document.getRoot();
  root->setAttribute("server-name", "alpha");
  root->setAttribute("server-id", 7);
  Element* urls = root->addElement("config-urls");
  urls->setAttribute("refresh-interval", 3600u);
  urls->addElement("one-block")->setAttribute("url-before", "http://x/?a=1&b=2");
  urls->addElement("all-blocks");
  root->addElement("header")->setText("Event log");
  EXPECT_EQ(written(document),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<config server-name=\"alpha\" server-id=\"7\">\n"
            "  <config-urls refresh-interval=\"3600\">\n"
            "    <one-block url-before=\"http://x/?a=1&amp;b=2\"/>\n"
            "    <all-blocks/>\n"
            "  </config-urls>\n"
            "  <header>Event log</header>\n"
            "</config>");
  // An element written alone is the first node, at depth 1, and begins with a line feed.
  EXPECT_EQ(written(*urls),
            "\n<config-urls refresh-interval=\"3600\">\n"
            "  <one-block url-before=\"http://x/?a=1&amp;b=2\"/>\n"
            "  <all-blocks/>\n"
            "</config-urls>");
}

TEST(XmlWriter, WritingAppendsToTheString) {
  Document document("update");
  // The string already holds text when the element is written, so the line feed that begins an
  // element follows it directly.
  HVNString out("<frame>");
  document.getRoot()->write(out);
  EXPECT_EQ(str(out), "<frame>\n<update/>");
}

TEST(XmlWriter, EscapesTheFiveSpecialCharactersInTextAndAttributes) {
  Document document("r");
  document.getRoot()->setAttribute("v", "a<b>&'c\"");
  document.getRoot()->setText("a<b>&'c\"]]>");
  EXPECT_EQ(written(*document.getRoot()),
            "\n<r v=\"a&lt;b&gt;&amp;&apos;c&quot;\">a&lt;b&gt;&amp;&apos;c&quot;]]&gt;</r>");
}

// A viewer's text may hold any byte: TAB, LF and CR keep their meaning as references (a parser
// would turn them into blanks in an attribute), the controls XML forbids become "?", and what is
// written parses back.
TEST(XmlWriter, ControlCharactersAreReferencedOrReplaced) {
  struct Case {
    std::string text;
    const char* escaped;
    std::string parsedBack;
  };
  const Case cases[] = {
      {"a\tb", "a&#9;b", "a\tb"},
      {"line\nnext", "line&#10;next", "line\nnext"},
      {"cr\r\nlf", "cr&#13;&#10;lf", "cr\r\nlf"},
      {"\x01\x08\x0B\x0C\x0E\x1F", "??????", "??????"},
      {std::string("nul\0end", 7), "nul?end", "nul?end"},
      {"\x7F\xE9 kept", "\x7F\xE9 kept", "\x7F\xE9 kept"},
  };
  for (const Case& c : cases) {
    Document document("r");
    document.getRoot()->setAttribute("v", c.text);
    document.getRoot()->addElement("t")->setText(c.text);
    const std::string text = written(*document.getRoot());
    EXPECT_EQ(text, "\n<r v=\"" + std::string(c.escaped) + "\">\n  <t>" + c.escaped + "</t>\n</r>")
        << c.escaped;
    auto parsed = parseExact(text);
    EXPECT_EQ(str(parsed->getRoot()->getAttribute("v")), c.parsedBack) << c.escaped;
    EXPECT_EQ(str(parsed->getRoot()->getElement("t")->getText()), c.parsedBack) << c.escaped;
  }
}

TEST(XmlWriter, TextStandsInlineAndOnlyAnElementLastPutsTheEndTagOnItsOwnLine) {
  struct Case {
    std::vector<std::string> children;  // "<name>" adds an element, anything else a text
    const char* expected;
  };
  const Case cases[] = {
      {{"one", "<b>", "two"}, "\n<a>one\n  <b/>two</a>"},
      {{"one", "<b>"}, "\n<a>one\n  <b/>\n</a>"},
      {{"<b>", "<c>"}, "\n<a>\n  <b/>\n  <c/>\n</a>"},
      // A text's own line feed is a reference: the next element still starts a line of its own.
      {{"line\n", "<b>"}, "\n<a>line&#10;\n  <b/>\n</a>"},
      {{"just text"}, "\n<a>just text</a>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    Document document("a");
    for (const std::string& child : c.children) {
      if (child.front() == '<') {
        document.getRoot()->addElement(child.substr(1, child.size() - 2));
      } else {
        document.getRoot()->addText(child);
      }
    }
    EXPECT_EQ(written(*document.getRoot()), c.expected);
  }
}

TEST(XmlWriter, CDataEndMarkerIsSplitAcrossTwoSections) {
  Document document("td-error");
  document.getRoot()->addCData("x]]>y]]>");
  EXPECT_EQ(written(*document.getRoot()),
            "\n<td-error>\n  <![CDATA[x]]]]><![CDATA[>y]]]]><![CDATA[>]]></td-error>");
  auto reread = Document::parse(written(document).c_str(), written(document).size());
  EXPECT_EQ(str(reread->getRoot()->getValue()), "x]]>y]]>");
  // A section holds no references: its forbidden controls are replaced, its line ends kept.
  Document controls("td-error");
  controls.getRoot()->addCData("a\x01\tb\r\n");
  EXPECT_EQ(written(*controls.getRoot()), "\n<td-error>\n  <![CDATA[a?\tb\r\n]]></td-error>");
}

// The comment and the instructions each start an indented line, but the text after one follows
// directly. The end tag of a also follows directly, since its last child is an instruction and not
// an element.
TEST(XmlWriter, CommentsAndProcessingInstructionsStartTheirOwnLines) {
  auto document = parseExact("<a><b><!--note--><?pi some data?>text</b><?bare?></a>");
  EXPECT_EQ(written(*document->getRoot()),
            "\n<a>\n  <b>\n    <!--note-->\n    <?pi some data?>text</b>\n  <?bare?></a>");
}

TEST(XmlWriter, NumbersAreWrittenInDecimal) {
  Document document("r");
  Element* root = document.getRoot();
  // The extremes matter here: 2147483648 does not fit in an int32_t, so the smallest value cannot
  // be written by negating it in that type. 4000000000 likewise exceeds the signed range and must
  // go through the unsigned overload.
  root->setAttribute("min", INT32_MIN);
  root->setAttribute("max", UINT32_MAX);
  root->setAttribute(HVNString("zero"), 0);
  root->addElement("t")->setText(-5);
  root->addElement("u")->setText(4000000000u);
  EXPECT_EQ(written(*root),
            "\n<r min=\"-2147483648\" max=\"4294967295\" zero=\"0\">\n"
            "  <t>-5</t>\n  <u>4000000000</u>\n</r>");
}

// ---- changing a tree

TEST(XmlTree, SettingAnAttributeKeepsItsPlaceAndANewOneGoesLast) {
  auto document = parseExact("<r a=\"1\" b=\"2\"/>");
  Element* root = document->getRoot();
  // The value of an existing attribute changes in place, so a stays before b. Only the unknown
  // name c is appended.
  root->setAttribute("a", "3");
  root->setAttribute("c", 4);
  EXPECT_EQ(written(*root), "\n<r a=\"3\" b=\"2\" c=\"4\"/>");
}

TEST(XmlTree, SetTextReplacesEveryTextChildAndKeepsTheElements) {
  auto document = parseExact("<r>a<![CDATA[b]]><e/>c</r>");
  Element* root = document->getRoot();
  // The text a, the CDATA section b and the text c all go, and the single new text stands before
  // the element that was kept.
  root->setText("new");
  EXPECT_EQ(written(*root), "\n<r>new\n  <e/>\n</r>");
  Element* empty = root->addElement("empty");
  empty->setText(12u);
  EXPECT_EQ(str(empty->getText()), "12");
}

TEST(XmlTree, GetOrCreateFindsTheFirstElementOrAddsOneLast) {
  auto document = parseExact("<r><x n=\"1\"/><x n=\"2\"/></r>");
  Element* root = document->getRoot();
  // Comparing pointers shows that the existing first x is returned and not an equal copy.
  EXPECT_EQ(root->getOrCreateElement("x"), root->getElement("x"));
  Element* created = root->getOrCreateElement("y");
  // Two x elements hold the indexes 0 and 1, so an element added last is child 2.
  EXPECT_EQ(root->getChild(2), created);
  EXPECT_EQ(root->getOrCreateElement("y"), created);
  // Two parsed elements and one created make three. The second request for y added nothing.
  EXPECT_EQ(root->getElementCount(), 3u);
}

TEST(XmlTree, DeleteChildrenKeepsTheAttributes) {
  auto document = parseExact("<r k=\"v\"><a><b/></a>text</r>");
  Element* root = document->getRoot();
  // Removes the whole subtree, including b inside a. The element itself stays usable, as the
  // addElement below shows.
  root->deleteChildren();
  EXPECT_EQ(root->getChildCount(), 0u);
  EXPECT_EQ(written(*root), "\n<r k=\"v\"/>");
  root->addElement("again");
  EXPECT_EQ(written(*root), "\n<r k=\"v\">\n  <again/>\n</r>");
}

// Covers both ways a deep tree goes away: deleteChildren on a live element, and the end of the
// document. The tree is built with addElement because the parser refuses such a depth.
TEST(XmlTree, DeepTreesAreDestroyedWithoutRecursion) {
  // Deep enough that a recursive teardown would run out of stack.
  constexpr int kDepth = 200000;
  auto document = std::make_unique<Document>("e");
  Element* leaf = document->getRoot();
  for (int i = 0; i < kDepth; ++i) leaf = leaf->addElement("e");
  Element* top = document->getRoot()->getElement("e");
  top->deleteChildren();
  EXPECT_EQ(top->getChildCount(), 0u);
  // leaf still points to an element that deleteChildren has just destroyed, so it must be set back
  // to a live one before the tree grows again.
  leaf = top;
  for (int i = 0; i < kDepth; ++i) leaf = leaf->addElement("e");
  document.reset();  // and the whole depth again with the document
}

// ---- reading

TEST(XmlLookup, ElementsByNameAndIndexTextsAndAttributes) {
  auto document = parseExact(
      "<r><item n=\"1\"/><other/><item n=\"2\">x<![CDATA[y]]><!--c-->z</item><Item n=\"3\"/></r>");
  Element* root = document->getRoot();
  EXPECT_EQ(str(root->getName()), "r");
  EXPECT_EQ(root->getElementCount(), 4u);
  EXPECT_EQ(root->getElementCount("item"), 2u);
  // The index counts only elements of the given name, so index 1 skips "other" and gives the item
  // with n="2".
  Element* second = root->getElement("item", 1);
  EXPECT_EQ(str(second->getAttribute("n")), "2");
  EXPECT_TRUE(second->hasAttribute("n"));
  EXPECT_FALSE(second->hasAttribute("N"));  // names are case-sensitive
  EXPECT_TRUE(root->getElement("ITEM")->isNull());
  EXPECT_EQ(str(second->getText(0)), "x");
  EXPECT_EQ(str(second->getText(1)), "y");  // a CDATA section counts as text
  EXPECT_EQ(str(second->getText(2)), "z");
  EXPECT_EQ(str(second->getText(3)), "");
  // All text parts are joined in document order and the comment between them is left out.
  EXPECT_EQ(str(second->getValue()), "xyz");

  std::vector<std::string> all;
  for (Element* child : root->elements()) all.push_back(str(child->getName()));
  EXPECT_EQ(all, (std::vector<std::string>{"item", "other", "item", "Item"}));
  std::vector<std::string> items;
  // The overload with a name filters while it walks, so "other" and the capitalised "Item" do not
  // appear.
  for (Element* child : root->elements(HVNString("item"))) {
    items.push_back(str(child->getAttribute("n")));
  }
  EXPECT_EQ(items, (std::vector<std::string>{"1", "2"}));

  EXPECT_EQ(root->getChild(0)->asElement(), root->getElement("item"));
  EXPECT_TRUE(second->getChild(0)->asElement()->isNull());  // a text is no element
  // getChild counts every kind of node: x is 0, the CDATA section is 1 and the comment is 2.
  // getText above counts only the texts.
  EXPECT_EQ(second->getChild(2)->getKind(), Node::Kind::kComment);
  EXPECT_EQ(document->getElement("r"), root);  // the document's one child is its root
}

// A failed lookup returns a shared element instead of a null pointer, so calls can be chained
// without a check at each step. Changes made to it must have no effect, since any other failed
// lookup would see them.
TEST(XmlLookup, MissingElementsAndAttributesAreTheSharedNullElement) {
  auto document = parseExact("<config><a x=\"1\"/></config>");
  Element* root = document->getRoot();
  // Even getOrCreateElement creates nothing when it is called on the null element.
  Element* missing = root->getElement("nope")->getElement("deeper", 3)->getOrCreateElement("x");
  EXPECT_EQ(missing, Element::null());
  EXPECT_TRUE(missing->isNull());
  EXPECT_TRUE(root->getElement("a", 1)->isNull());
  EXPECT_TRUE(root->getChild(5)->isNull());

  // These calls cover each kind of mutator. The reads further down then prove that none of them
  // left a trace.
  missing->setAttribute("x", "1");
  missing->setAttribute("y", -1);
  missing->setAttribute("z", 1u);
  missing->setText("t");
  missing->addText("t");
  missing->addCData("t");
  EXPECT_EQ(missing->addElement("child"), Element::null());
  // Threads share the null element: mutators must not write it (ThreadSanitizer would see it).
  std::thread other([] {
    for (int i = 0; i < 100; ++i) Element::null()->deleteChildren();
  });
  for (int i = 0; i < 100; ++i) missing->deleteChildren();
  other.join();

  EXPECT_EQ(str(missing->getAttribute("x")), "");
  EXPECT_FALSE(missing->hasAttribute("x"));
  EXPECT_EQ(str(missing->getName()), "");
  EXPECT_EQ(str(missing->getText()), "");
  EXPECT_EQ(str(missing->getValue()), "");
  EXPECT_EQ(missing->getChildCount(), 0u);
  EXPECT_EQ(missing->getElementCount(), 0u);
  auto none = missing->elements();
  EXPECT_TRUE(none.begin() == none.end());
  EXPECT_EQ(written(*missing), "");
  // The failed lookups and the changes made through them did not touch the real tree either.
  EXPECT_EQ(written(*root), "\n<config>\n  <a x=\"1\"/>\n</config>");
}

// ---- parsing

TEST(XmlParse, DecodesReferencesAndReadsTheDeclaration) {
  auto document = parseExact(
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
      "<!DOCTYPE r [<!ENTITY e \"x\">]>\n"
      "<!-- before -->\n"
      "<r a=\"&lt;&#65;&#x42;&quot;\">&amp;&apos;&#233;&e;\xE9</r>\n"
      "<?after?>\n");
  Element* root = document->getRoot();
  // The declared encoding is kept as a name only. The raw byte E9 is not converted, while the
  // reference &#233; becomes the two bytes C3 A9 whatever encoding is declared.
  EXPECT_EQ(str(document->getEncoding()), "ISO-8859-1");
  EXPECT_EQ(str(root->getAttribute("a")), "<AB\"");
  // Character references become UTF-8; other bytes pass unchanged; the DOCTYPE's entities are
  // not processed.
  EXPECT_EQ(str(root->getValue()), "&'\xC3\xA9&e;\xE9");
  // Writing gives back the declaration and the root, but not the DOCTYPE, the outer comment or the
  // trailing instruction. The unknown reference &e; was kept as plain text, so its ampersand is
  // now escaped.
  EXPECT_EQ(written(*document),
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
            "<r a=\"&lt;AB&quot;\">&amp;&apos;\xC3\xA9&amp;e;\xE9</r>");
}

TEST(XmlParse, DropsBlankTextAndNormalisesLineEnds) {
  // The text starts with the UTF-8 byte order mark, which must not count as data before the root.
  auto document = parseExact("\xEF\xBB\xBF<r>\r\n  <a>one\r\ntwo</a>\r\n  <b> </b>\r\n</r>\r\n");
  EXPECT_EQ(document->getRoot()->getChildCount(), 2u);
  EXPECT_EQ(str(document->getRoot()->getElement("a")->getValue()), "one\ntwo");
  // A lone blank is dropped even when it is the only content of an element.
  EXPECT_EQ(document->getRoot()->getElement("b")->getChildCount(), 0u);
}

TEST(XmlParse, ATrailingNulEndsTheText) {
  // The length of 6 must be given, because a string_view made from the literal alone would stop at
  // the first NUL. It covers the four bytes of the element and two NULs.
  EXPECT_EQ(failureOf(std::string_view("<r/>\0\0", 6)), "parsed");
  HVNString text("<r x=\"1\"/>");
  EXPECT_EQ(str(Document::parse(text)->getRoot()->getAttribute("x")), "1");
  // A null pointer is reported as a parse failure even though the length claims ten bytes.
  EXPECT_THROW(Document::parse(nullptr, 10), ParsingException);
}

TEST(XmlParse, FaultsCarryLineColumnAndText) {
  struct Case {
    std::string_view text;
    const char* failure;
  };
  // The cases hold only views, so this string needs a name that lives as long as they do.
  const std::string tooDeep = nested(Document::kMaxDepth + 1);
  // Lines and columns count from 1. In the first case the fault is placed at the name in the end
  // tag, so "  </c>" gives column 5. In the last case each start tag takes three characters, so
  // column 769 is the start of the 257th tag, after 256 were accepted.
  const Case cases[] = {
      {"<a>\n  <b>\n  </c>\n</a>", "3:5 The end tag has not the same name as the start tag"},
      {"", "1:1 Unexpected end of document"},
      {"<!-- only a comment -->", "1:24 Unexpected end of document"},
      {"<a><b>x</b>", "1:12 Unexpected end of document"},
      {"<a>\n  <b/>\n", "3:1 Unexpected end of document"},
      {"<a x=\"1", "1:8 Unexpected end of document"},
      {"<a/><b/>", "1:5 Unexpected data after the root element"},
      {"<a/>\ntext", "2:1 Unexpected data after the root element"},
      {"<a/><![CDATA[x]]>", "1:5 Unexpected data after the root element"},
      {"<a>x</a>>", "1:9 Unexpected data after the root element"},
      {"text<a/>", "1:1 Unexpected data before the root element"},
      {"<a/>\n<?xml version=\"1.0\"?>",
       "2:1 The XML declaration is not at the start of the document"},
      {"<a x='1' y=2/>", "1:12 Malformed attribute"},
      {"<a><!- x></a>", "1:7 Malformed or unterminated comment"},
      {"<a>< b/></a>", "1:5 Unrecognised markup after \"<\""},
      {std::string_view("<a>\0</a>", 8), "1:4 Invalid NUL character"},
      {tooDeep, "1:769 Elements are nested too deeply"},
  };
  for (const Case& c : cases) {
    // The trace is cut to 40 characters so that the deeply nested case does not flood a failure
    // message.
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(failureOf(c.text), c.failure);
  }
  // The deepest nesting allowed still parses, which fixes the limit from both sides.
  EXPECT_EQ(failureOf(nested(Document::kMaxDepth)), "parsed");
}

TEST(XmlParse, ParsingExceptionIsAnOVException) {
  // Catching by the base type is the point here: code that handles only OVException must also
  // receive parse failures. Without the FAIL, a parse that threw nothing would pass unnoticed.
  try {
    parseExact("<a>");
    FAIL() << "nothing thrown";
  } catch (const OVException& e) {
    EXPECT_STREQ(e.getMessage(), "Unexpected end of document");
    EXPECT_NE(dynamic_cast<const AdvXMLParser::Exception*>(&e), nullptr);
  }
}

// Holds one of each construct the parser handles, since three tests start from it. The final line
// feed also matters, because the truncation test counts on it being the only character that can be
// dropped.
constexpr std::string_view kSample =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE block>\n"
    "<block id=\"12\" name='Quiz &amp; more'>\n"
    "  <!-- the settings -->\n"
    "  <settings a=\"1\" b=\"&lt;2&gt;\"><flag/></settings>\n"
    "  <email mid=\"3\"><html-body><![CDATA[<b>hi</b>]]></html-body><text-body>hi&#33;</text-body>"
    "</email>\n"
    "  <?render fast?>\n"
    "  <playtimes><playtime id=\"1\"><content><poll q=\"&quot;?&quot;\"/></content></playtime>"
    "</playtimes>\n"
    "</block>\n";

TEST(XmlParse, RoundTripGivesTheSameTree) {
  auto first = parseExact(kSample);
  std::string once = written(*first);
  auto second = parseExact(once);
  // The written text is compared with itself after another round and not with the sample, since
  // layout and DOCTYPE are not kept.
  EXPECT_EQ(written(*second), once);
  EXPECT_EQ(str(second->getRoot()->getAttribute("name")), "Quiz & more");
  EXPECT_EQ(str(second->getRoot()->getElement("email")->getElement("html-body")->getText()),
            "<b>hi</b>");
  EXPECT_EQ(str(second->getRoot()
                    ->getElement("playtimes")
                    ->getElement("playtime")
                    ->getElement("content")
                    ->getElement("poll")
                    ->getAttribute("q")),
            "\"?\"");
}

// ---- untrusted input

TEST(XmlUntrusted, EveryTruncationOfADocumentFails) {
  // The longest prefix tried is two characters short of the sample, so it lacks the final ">" of
  // the root. One character more would be a complete document without its last line feed.
  for (size_t length = 0; length < kSample.size() - 1; ++length) {
    SCOPED_TRACE(length);
    EXPECT_NE(failureOf(kSample.substr(0, length)), "parsed");
  }
}

TEST(XmlUntrusted, NastyInputsFailCleanlyOrParse) {
  struct Case {
    std::string text;
    bool parses;
  };
  // The large cases are several megabytes of a single value, blank or name. Malformed references
  // such as &#; or a number far too large are no faults, but an unterminated section or comment
  // is.
  const Case cases[] = {
      {"<a b=\"" + std::string(4 << 20, 'x') + "\"/>", true},
      {"<a " + std::string(4 << 20, ' '), false},
      {"<" + std::string(1 << 20, 'n') + "/>", true},
      {nested(5000), false},
      {std::string(5000, '<'), false},
      {"<a>" + std::string(100000, '&') + "</a>", true},  // a lone "&" stays as it is
      {"<a>&#xFFFFFFFFFF;&#;&#x;&;</a>", true},
      {"<a><![CDATA[" + std::string(1000, ']'), false},
      {"<a><!--" + std::string(1000, '-'), false},
      {std::string("\xFF\xFE<\0a\0/\0>\0", 10), false},
      {"<a>\x01\x02\x7F\x80</a>", true},
      {"<a:b xmlns:a=\"u\"/>", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(failureOf(c.text) == "parsed", c.parses);
  }
}

// Whatever the parser accepts, the writer's text of it parses again.
TEST(XmlUntrusted, MutatedDocumentsNeverCrashAndWhatParsesIsWrittenReadably) {
  // A fixed seed makes every run try the same 3000 documents, so a failure can be repeated. The
  // multiplication wraps around, which is well defined for uint32_t.
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t bound) {
    seed = seed * 1103515245u + 12345u;
    // The higher bits of such a generator vary better than the low ones. They give values up to
    // 65535, enough to reach any position in the short sample.
    return (seed >> 16) % bound;
  };
  // The length is given because the list contains a NUL, which would otherwise end it before the
  // final x.
  const std::string_view specials("<>&;\"'/!?[]-=# \n\0x", 18);
  int parsed = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text(kSample);
    // One to four edits are made and each removes at most eight bytes, so the text never becomes
    // empty and next is never called with a bound of 0.
    for (uint32_t edits = 1 + next(4); edits > 0; --edits) {
      size_t at = next(static_cast<uint32_t>(text.size()));
      switch (next(3)) {
        case 0:
          text[at] = specials[next(static_cast<uint32_t>(specials.size()))];
          break;
        case 1:
          // erase stops at the end of the text, so a count that reaches past it does no harm.
          text.erase(at, 1 + next(8));
          break;
        default:
          text.insert(at, 1, specials[next(static_cast<uint32_t>(specials.size()))]);
      }
    }
    try {
      auto document = parseExact(text);
      ++parsed;
      std::string out = written(*document);
      // What the writer produced must parse again, even for a tree that came from damaged input.
      EXPECT_EQ(failureOf(out), "parsed") << text << "\n---\n" << out;
    } catch (const ParsingException& e) {
      EXPECT_GE(e.getLine(), 1);
      EXPECT_GE(e.getColumn(), 1);
    }
  }
  // If no changed document parsed, the check of the written text would never have run and the test
  // would prove nothing.
  EXPECT_GT(parsed, 0);
}

}  // namespace
