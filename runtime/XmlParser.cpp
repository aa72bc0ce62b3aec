// Document::parse: pugixml reads the bytes; TreeBuilder checks the document's shape and copies it
// into our tree.
#include <algorithm>
#include <cstring>
#include <pugixml.hpp>
#include <vector>

#include "runtime/XmlDocument.h"

namespace AdvXMLParser {

namespace {

// Fragment mode keeps what stands outside the root, which is how text there and a second root
// are found; pugixml itself would drop the one and accept the other.
constexpr unsigned int kParseOptions = pugi::parse_default | pugi::parse_comments | pugi::parse_pi |
                                       pugi::parse_declaration | pugi::parse_fragment;

constexpr const char* kUnexpectedEnd = "Unexpected end of document";
constexpr const char* kDataBeforeRoot = "Unexpected data before the root element";
constexpr const char* kDataAfterRoot = "Unexpected data after the root element";

struct StatusText {
  pugi::xml_parse_status status;
  const char* text;
};

constexpr StatusText kStatusTexts[] = {
    {pugi::status_out_of_memory, "Out of memory"},
    {pugi::status_unrecognized_tag, "Unrecognised markup after \"<\""},
    {pugi::status_bad_pi, "Malformed processing instruction or XML declaration"},
    {pugi::status_bad_comment, "Malformed or unterminated comment"},
    {pugi::status_bad_cdata, "Malformed or unterminated CDATA section"},
    {pugi::status_bad_doctype, "Malformed document type declaration"},
    {pugi::status_bad_pcdata, "Malformed character data"},
    {pugi::status_bad_start_element, "Malformed start tag"},
    {pugi::status_bad_attribute, "Malformed attribute"},
    {pugi::status_bad_end_element, "Malformed end tag"},
    {pugi::status_end_element_mismatch, "The end tag has not the same name as the start tag"},
};

const char* statusText(pugi::xml_parse_status status) {
  for (const StatusText& entry : kStatusTexts) {
    if (entry.status == status) return entry.text;
  }
  return "Malformed document";
}

// offset_debug points at a node's name or value; this many bytes of markup stand before it.
struct MarkupLead {
  pugi::xml_node_type type;
  ptrdiff_t bytes;
};

constexpr MarkupLead kMarkupLeads[] = {
    {pugi::node_element, 1},      // "<"
    {pugi::node_declaration, 2},  // "<?"
    {pugi::node_cdata, 9},        // "<![CDATA["
};

ptrdiff_t markupLead(pugi::xml_node_type type) {
  for (const MarkupLead& entry : kMarkupLeads) {
    if (entry.type == type) return entry.bytes;
  }
  return 0;
}

struct LeafKind {
  pugi::xml_node_type type;
  Node::Kind kind;
};

// Nodes kept inside elements besides elements; pugixml allows no others there.
constexpr LeafKind kLeafKinds[] = {
    {pugi::node_pcdata, Node::Kind::kText},
    {pugi::node_cdata, Node::Kind::kCData},
    {pugi::node_comment, Node::Kind::kComment},
    {pugi::node_pi, Node::Kind::kProcessingInstruction},
};

}  // namespace

class TreeBuilder {
 public:
  // data holds length bytes, the text to parse; errors are placed in it.
  TreeBuilder(const char* data, size_t length) : data_(data), length_(length) {}

  std::unique_ptr<Document> build() const;
  // Throws the ParsingException for a fault at that byte offset.
  [[noreturn]] void fail(size_t offset, const char* text) const;

 private:
  [[noreturn]] void failAt(pugi::xml_node node, const char* text) const;
  std::unique_ptr<Document> adopt(const pugi::xml_document& parsed) const;
  // Copies source's attributes and descendants into target, iterating so that depth costs no
  // stack.
  void copyElement(pugi::xml_node source, Element& target) const;
  static void copyAttributes(pugi::xml_node source, Element& target);
  // A new, empty element named as source, appended to parent.
  static Element& appendElement(NodeContainer& parent, pugi::xml_node source);

  const char* data_;
  size_t length_;
};

std::unique_ptr<Document> TreeBuilder::build() const {
  pugi::xml_document parsed;
  pugi::xml_parse_result result =
      parsed.load_buffer(data_, length_, kParseOptions, pugi::encoding_utf8);
  if (!result) {
    size_t offset = static_cast<size_t>(std::max<ptrdiff_t>(result.offset, 0));
    // Text cut off inside markup is reported at or just before its last byte.
    if (result.status != pugi::status_out_of_memory && offset + 1 >= length_) {
      fail(length_, kUnexpectedEnd);
    }
    fail(offset, statusText(result.status));
  }
  return adopt(parsed);
}

void TreeBuilder::fail(size_t offset, const char* text) const {
  offset = std::min(offset, length_);
  const char* end = data_ + offset;
  int32_t line = 1;
  const char* lineStart = data_;
  for (const char* at = data_;
       (at = static_cast<const char*>(std::memchr(at, '\n', end - at))) != nullptr; ++at) {
    ++line;
    lineStart = at + 1;
  }
  throw ParsingException(line, static_cast<int32_t>(end - lineStart + 1), text);
}

void TreeBuilder::failAt(pugi::xml_node node, const char* text) const {
  ptrdiff_t offset = node.offset_debug() - markupLead(node.type());
  // Text starts with the line end after the markup before it; point at what is not blank.
  if (node.type() == pugi::node_pcdata) offset += std::strspn(node.value(), " \t\r\n");
  fail(static_cast<size_t>(std::max<ptrdiff_t>(offset, 0)), text);
}

std::unique_ptr<Document> TreeBuilder::adopt(const pugi::xml_document& parsed) const {
  std::unique_ptr<Document> document(new Document());
  bool first = true;
  for (pugi::xml_node node : parsed.children()) {
    bool haveRoot = !document->children_.empty();
    switch (node.type()) {
      case pugi::node_declaration:
        if (!first) failAt(node, "The XML declaration is not at the start of the document");
        if (pugi::xml_attribute version = node.attribute("version")) {
          document->version_ = version.value();
        }
        if (pugi::xml_attribute encoding = node.attribute("encoding")) {
          document->encoding_ = encoding.value();
        }
        break;
      case pugi::node_element:
        if (haveRoot) failAt(node, kDataAfterRoot);
        copyElement(node, appendElement(*document, node));
        break;
      case pugi::node_pcdata:
      case pugi::node_cdata:
        failAt(node, haveRoot ? kDataAfterRoot : kDataBeforeRoot);
      default:  // comments and processing instructions outside the root are not kept
        break;
    }
    first = false;
  }
  if (document->children_.empty()) fail(length_, kUnexpectedEnd);
  return document;
}

void TreeBuilder::copyElement(pugi::xml_node source, Element& target) const {
  struct Level {
    pugi::xml_node source;
    Element* target;
  };
  copyAttributes(source, target);
  std::vector<Level> open{{source, &target}};
  pugi::xml_node child = source.first_child();
  while (!open.empty()) {
    if (!child) {
      child = open.back().source.next_sibling();
      open.pop_back();
      continue;
    }
    Element& parent = *open.back().target;
    if (child.type() == pugi::node_element) {
      if (open.size() >= Document::kMaxDepth) failAt(child, "Elements are nested too deeply");
      Element& element = appendElement(parent, child);
      copyAttributes(child, element);
      open.push_back({child, &element});
      child = child.first_child();
      continue;
    }
    for (const LeafKind& leaf : kLeafKinds) {
      if (leaf.type == child.type()) {
        parent.children_.push_back(
            std::unique_ptr<Node>(new Node(leaf.kind, child.name(), child.value())));
      }
    }
    child = child.next_sibling();
  }
}

Element& TreeBuilder::appendElement(NodeContainer& parent, pugi::xml_node source) {
  parent.children_.push_back(
      std::unique_ptr<Node>(new Element(Node::Kind::kElement, source.name())));
  return static_cast<Element&>(*parent.children_.back());
}

void TreeBuilder::copyAttributes(pugi::xml_node source, Element& target) {
  for (pugi::xml_attribute attribute : source.attributes()) {
    target.attributes_.push_back({attribute.name(), attribute.value()});
  }
}

std::unique_ptr<Document> Document::parse(const char* data, size_t length) {
  if (data == nullptr) return TreeBuilder("", 0).build();
  const char* nul = static_cast<const char*>(std::memchr(data, '\0', length));
  if (nul == nullptr) return TreeBuilder(data, length).build();
  TreeBuilder text(data, static_cast<size_t>(nul - data));
  if (!std::all_of(nul, data + length, [](char c) { return c == '\0'; })) {
    text.fail(static_cast<size_t>(nul - data), "Invalid NUL character");
  }
  return text.build();
}

}  // namespace AdvXMLParser
