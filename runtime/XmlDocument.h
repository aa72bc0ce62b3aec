// AdvXMLParser: the XML documents of the server, read with pugixml into our own tree and written
// by our own writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/HVNString.h"
#include "runtime/OVException.h"

namespace AdvXMLParser {

// The base of the kit's exceptions, an OVException so that the server's catch-alls see it. The
// kit itself throws only ParsingException.
class Exception : public OVException {
 public:
  explicit Exception(const char* text) : OVException(text) {}
};

// A text that is not one well-formed XML document. getMessage() says what is wrong; line and
// column count from 1, the column in bytes.
class ParsingException : public Exception {
 public:
  ParsingException(int32_t line, int32_t column, const char* text)
      : Exception(text), line_(line), column_(column) {}

  int32_t getLine() const { return line_; }
  int32_t getColumn() const { return column_; }

 private:
  int32_t line_;
  int32_t column_;
};

// A text argument borrowed for the length of one call, so that every call takes a literal or an
// HVNString without copying it first. A null pointer is the empty text.
class TextArg {
 public:
  TextArg(const char* text) : view_(text != nullptr ? text : "") {}
  TextArg(const HVNString& text) : view_(text.c_str(), text.length()) {}
  TextArg(const std::string& text) : view_(text) {}
  TextArg(std::string_view text) : view_(text) {}

  std::string_view view() const { return view_; }

 private:
  std::string_view view_;
};

class Element;
class Writer;
class TreeBuilder;

// One node of a tree: an element, a text, a CDATA section, a comment, a processing instruction,
// a document, or the shared null element that lookups give when they find nothing. Nodes belong
// to their parent and die with it; a tree is used by one thread at a time, except the null
// element, which never changes and may be read from any thread.
class Node {
 public:
  enum class Kind : uint8_t {
    kNull,
    kDocument,
    kElement,
    kText,
    kCData,
    kComment,
    kProcessingInstruction
  };

  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  virtual ~Node() = default;

  Kind getKind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::kNull; }
  bool isElement() const { return kind_ == Kind::kElement; }
  // Texts and CDATA sections: the children that an element's text is made of.
  bool isText() const { return kind_ == Kind::kText || kind_ == Kind::kCData; }

  // This node as an element; the null element when it is not one.
  Element* asElement();

  // An element's name or a processing instruction's target; empty for the other kinds.
  HVNString getName() const;
  // A text's, CDATA section's or comment's text, a processing instruction's data; an element's
  // text children one after the other. Empty for the other kinds.
  virtual HVNString getValue() const;

  // Appends the node to out as XML text: a document with its declaration, any other node as if
  // it stood alone (so an element begins with a line feed).
  void write(HVNString& out) const;

 protected:
  Node(Kind kind, std::string_view name, std::string_view value)
      : kind_(kind), name_(name), value_(value) {}

 private:
  friend class Writer;
  friend class TreeBuilder;
  friend class NodeContainer;
  friend class Element;

  Kind kind_;
  std::string name_;
  std::string value_;
};

// A node with children: an element or a document. Lookups never give a null pointer: what they
// do not find is the null element (Element::null()), which has no children and no attributes.
class NodeContainer : public Node {
 public:
  using Children = std::vector<std::unique_ptr<Node>>;

  // The child elements in document order, all of them or those of one name. Adding or deleting
  // children of the container ends the range's validity.
  class ElementRange {
   public:
    class Iterator {
     public:
      using iterator_category = std::input_iterator_tag;
      using value_type = Element*;
      using difference_type = std::ptrdiff_t;
      using pointer = Element**;
      using reference = Element*;

      Element* operator*() const;
      Iterator& operator++();
      bool operator==(const Iterator& other) const { return at_ == other.at_; }

     private:
      friend class ElementRange;
      Iterator(const ElementRange* range, Children::const_iterator at);
      // Moves on to the first matching element at or after at_.
      void settle();

      const ElementRange* range_;
      Children::const_iterator at_;
    };

    Iterator begin() const { return Iterator(this, children_->begin()); }
    Iterator end() const { return Iterator(this, children_->end()); }

   private:
    friend class NodeContainer;
    ElementRange(const Children* children, std::string_view name, bool byName)
        : children_(children), name_(name), byName_(byName) {}
    bool matches(const Node& node) const;

    const Children* children_;
    std::string name_;  // a copy: a range-for drops temporaries of its range expression early
    bool byName_;
  };

  ~NodeContainer() override;

  uint32_t getChildCount() const { return static_cast<uint32_t>(children_.size()); }
  // The index-th child of any kind (from 0); the null element past the end.
  Node* getChild(uint32_t index);

  // The index-th (from 0) child element with this name (case-sensitive).
  Element* getElement(TextArg name, uint32_t index = 0);
  uint32_t getElementCount() const;
  uint32_t getElementCount(TextArg name) const;
  ElementRange elements() const { return ElementRange(&children_, {}, false); }
  ElementRange elements(TextArg name) const { return ElementRange(&children_, name.view(), true); }

 protected:
  using Node::Node;

  // Destroys every descendant without recursion, so that no depth of tree can exhaust the stack.
  void destroyChildren();

  Children children_;

 private:
  friend class Writer;
  friend class TreeBuilder;
};

// An element: a name, attributes in the order they were added, and children. Every change on
// the null element is ignored, and everything read from it is empty.
class Element : public NodeContainer {
 public:
  // The shared null element.
  static Element* null();

  // The attribute's value (name case-sensitive), empty when there is none.
  HVNString getAttribute(TextArg name) const;
  bool hasAttribute(TextArg name) const;
  // Sets the attribute, adding it after the others when it is new; numbers as "%i" and "%u".
  void setAttribute(TextArg name, TextArg value);
  void setAttribute(TextArg name, int32_t value);
  void setAttribute(TextArg name, uint32_t value);

  // The index-th (from 0) text child, a CDATA section counting as one; empty when there is none.
  HVNString getText(uint32_t index = 0) const;
  HVNString getValue() const override;
  // Makes the element's text this text: the first text child takes it (a new one is added last
  // when there is none) and the other text children go.
  void setText(TextArg text);
  void setText(int32_t value);
  void setText(uint32_t value);

  // Adds a child after the others and returns it.
  Element* addElement(TextArg name);
  void addText(TextArg text);
  void addCData(TextArg text);
  // The first child element with this name, added last when there is none.
  Element* getOrCreateElement(TextArg name);
  // Removes every child; the attributes stay.
  void deleteChildren();

 private:
  friend class Document;
  friend class Writer;
  friend class TreeBuilder;

  struct Attribute {
    std::string name;
    std::string value;
  };

  Element(Kind kind, std::string_view name) : NodeContainer(kind, name, {}) {}
  // The attribute of that name, null when there is none.
  const Attribute* findAttribute(std::string_view name) const;
  void appendChild(Kind kind, std::string_view text);

  std::vector<Attribute> attributes_;
};

// A document: version, encoding and exactly one root element, its only child.
class Document : public NodeContainer {
 public:
  // Parsed documents nest elements at most this deep: callers walk trees recursively, and a
  // peer must not be able to drive that recursion through the stack.
  static constexpr uint32_t kMaxDepth = 256;

  // A document of version "1.0" and encoding "UTF-8" whose root is an empty element of that name.
  explicit Document(TextArg rootName);

  // Reads length bytes (no terminator needed) as one XML 1.0 document: a declaration, a
  // DOCTYPE (skipped), comments and processing instructions around exactly one root element,
  // and nothing else. A NUL byte ends the text, since callers often count the terminator; only
  // NULs may follow it. Entity and character references are decoded; texts that are only white
  // space are dropped. Throws ParsingException.
  static std::unique_ptr<Document> parse(const char* data, size_t length);
  static std::unique_ptr<Document> parse(const HVNString& text);

  Element* getRoot() { return static_cast<Element*>(children_.front().get()); }
  HVNString getVersion() const;
  HVNString getEncoding() const;

 private:
  friend class Writer;
  friend class TreeBuilder;

  Document();

  std::string version_ = "1.0";
  std::string encoding_ = "UTF-8";
};

// Appends text to out as a CDATA section: "]]>" inside it is split across two sections and the
// control characters that XML forbids become "?", so that any text stands in CDATA and the
// document stays well formed.
void appendCData(std::string& out, std::string_view text);

}  // namespace AdvXMLParser
