// AdvXMLParser tree: nodes, elements, attributes, documents and the shared null element.
#include "runtime/XmlDocument.h"

#include <algorithm>
#include <charconv>
#include <iterator>

namespace AdvXMLParser {

namespace {

HVNString toHVNString(const std::string& text) {
  return HVNString(text.c_str(), static_cast<int>(text.size()));
}

// "%i" and "%u" of the value.
template <typename Number>
std::string decimal(Number value) {
  // The longest 32-bit value, "-2147483648", takes 11 characters. to_chars writes no terminating
  // NUL, so the string is built from the two ends.
  char digits[16];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return std::string(digits, end);
}

}  // namespace

// ---- Node

Element* Node::asElement() {
  // Any other kind of node yields the shared null element, so callers can chain calls without
  // testing for nullptr.
  return kind_ == Kind::kElement ? static_cast<Element*>(this) : Element::null();
}

HVNString Node::getName() const { return toHVNString(name_); }

HVNString Node::getValue() const { return toHVNString(value_); }

// ---- NodeContainer

NodeContainer::ElementRange::Iterator::Iterator(const ElementRange* range,
                                                Children::const_iterator at)
    : range_(range), at_(at) {
  // Moves a fresh iterator to its first match: for the children text, a, b and the name "b" it
  // starts at b. An end iterator stays where it is.
  settle();
}

Element* NodeContainer::ElementRange::Iterator::operator*() const {
  // The cast holds because settle() stops only on elements or at the end, and the end must not be
  // dereferenced.
  return static_cast<Element*>(at_->get());
}

NodeContainer::ElementRange::Iterator& NodeContainer::ElementRange::Iterator::operator++() {
  ++at_;
  settle();
  return *this;
}

// The end test comes before matches(), which would otherwise dereference the end iterator.
void NodeContainer::ElementRange::Iterator::settle() {
  while (at_ != range_->children_->end() && !range_->matches(**at_)) ++at_;
}

bool NodeContainer::ElementRange::matches(const Node& node) const {
  return node.isElement() && (!byName_ || node.name_ == name_);
}

NodeContainer::~NodeContainer() { destroyChildren(); }

Node* NodeContainer::getChild(uint32_t index) {
  // The index counts children of every kind, text included, unlike that of getElement().
  return index < children_.size() ? children_[index].get() : Element::null();
}

Element* NodeContainer::getElement(TextArg name, uint32_t index) {
  for (Element* element : elements(name)) {
    // Only matching elements use up the index. For children a, b, a, the call ("a", 1) passes the
    // first a, lowering index to 0, and returns the second.
    if (index-- == 0) return element;
  }
  return Element::null();
}

uint32_t NodeContainer::getElementCount() const {
  auto range = elements();
  // Walks all the children on every call, so keep the result rather than call this in a loop
  // condition.
  return static_cast<uint32_t>(std::distance(range.begin(), range.end()));
}

uint32_t NodeContainer::getElementCount(TextArg name) const {
  auto range = elements(name);
  return static_cast<uint32_t>(std::distance(range.begin(), range.end()));
}

void NodeContainer::destroyChildren() {
  // A work list replaces recursion, so a deeply nested tree cannot exhaust the stack. With
  // children a (holding b) and c, c dies first, then a after handing b to the list, then b.
  Children pending = std::move(children_);
  // A moved-from vector has unspecified contents; clearing makes it surely empty.
  children_.clear();
  while (!pending.empty()) {
    std::unique_ptr<Node> node = std::move(pending.back());
    pending.pop_back();
    // Documents are never children, so elements are the only containers met here; emptied
    // first, each one dies without recursing.
    if (node->isElement()) {
      Children& grandchildren = static_cast<NodeContainer&>(*node).children_;
      std::move(grandchildren.begin(), grandchildren.end(), std::back_inserter(pending));
      grandchildren.clear();
    }
  }
}

// ---- Element

Element* Element::null() {
  // Built on first use, which the language makes thread-safe. It belongs to no tree and must never
  // be deleted; mutators test isNull() so that one caller's change cannot show up for all others.
  static Element instance(Kind::kNull, {});
  return &instance;
}

const Element::Attribute* Element::findAttribute(std::string_view name) const {
  // The result points into attributes_, so adding an attribute may invalidate it.
  auto found = std::ranges::find(attributes_, name, &Attribute::name);
  return found != attributes_.end() ? &*found : nullptr;
}

HVNString Element::getAttribute(TextArg name) const {
  const Attribute* attribute = findAttribute(name.view());
  return attribute != nullptr ? toHVNString(attribute->value) : HVNString(0);
}

bool Element::hasAttribute(TextArg name) const { return findAttribute(name.view()) != nullptr; }

void Element::setAttribute(TextArg name, TextArg value) {
  if (isNull()) return;
  // Replacing in place keeps names unique and leaves the attribute order as it was; a new name
  // goes last.
  auto found = std::ranges::find(attributes_, name.view(), &Attribute::name);
  if (found != attributes_.end()) {
    found->value = value.view();
  } else {
    attributes_.push_back({std::string(name.view()), std::string(value.view())});
  }
}

// The temporary string from decimal() lives until the full call ends, so the view taken of it
// stays valid while it is copied.
void Element::setAttribute(TextArg name, int32_t value) { setAttribute(name, decimal(value)); }

void Element::setAttribute(TextArg name, uint32_t value) { setAttribute(name, decimal(value)); }

HVNString Element::getText(uint32_t index) const {
  for (const auto& child : children_) {
    // The order of the tests matters: index drops only for text children, so elements in between
    // are not counted.
    if (child->isText() && index-- == 0) return toHVNString(child->value_);
  }
  return HVNString(0);
}

// Joins the direct text children only: an element holding "x", a child element with "y", then "z"
// gives "xz".
HVNString Element::getValue() const {
  std::string text;
  for (const auto& child : children_) {
    if (child->isText()) text += child->value_;
  }
  return toHVNString(text);
}

void Element::setText(TextArg text) {
  if (isNull()) return;
  bool kept = false;
  // The first text child is reused and keeps its position, later ones are erased, and elements
  // stay. Children "a", b, "c" set to "x" become "x", b.
  std::erase_if(children_, [&kept, &text](const std::unique_ptr<Node>& child) {
    if (!child->isText()) return false;
    if (kept) return true;
    // The kind is set too, so the kept node ends up as plain text whatever it was before.
    child->kind_ = Kind::kText;
    child->value_ = text.view();
    kept = true;
    return false;
  });
  if (!kept) appendChild(Kind::kText, text.view());
}

void Element::setText(int32_t value) { setText(decimal(value)); }

void Element::setText(uint32_t value) { setText(decimal(value)); }

Element* Element::addElement(TextArg name) {
  // Adding below the null element yields the null element again, so a chain of additions has no
  // effect instead of failing.
  if (isNull()) return null();
  children_.push_back(std::unique_ptr<Node>(new Element(Kind::kElement, name.view())));
  // This element owns the new child. The pointer survives growth of children_, since the vector
  // moves the owning pointers and not the nodes, but it dies with deleteChildren().
  return static_cast<Element*>(children_.back().get());
}

void Element::addText(TextArg text) { appendChild(Kind::kText, text.view()); }

void Element::addCData(TextArg text) { appendChild(Kind::kCData, text.view()); }

void Element::appendChild(Kind kind, std::string_view text) {
  if (isNull()) return;
  children_.push_back(std::unique_ptr<Node>(new Node(kind, {}, text)));
}

Element* Element::getOrCreateElement(TextArg name) {
  Element* found = getElement(name);
  // With several elements of that name the first is returned. On the null element both steps give
  // the null element, so the result is never nullptr.
  return found->isNull() ? addElement(name) : found;
}

void Element::deleteChildren() {
  // The null element is shared by every thread: like every other mutator, this leaves it alone.
  if (isNull()) return;
  destroyChildren();
}

// ---- Document

Document::Document() : NodeContainer(Kind::kDocument, {}, {}) {}

Document::Document(TextArg rootName) : Document() {
  children_.push_back(std::unique_ptr<Node>(new Element(Kind::kElement, rootName.view())));
}

std::unique_ptr<Document> Document::parse(const HVNString& text) {
  return parse(text.c_str(), text.length());
}

HVNString Document::getVersion() const { return toHVNString(version_); }

HVNString Document::getEncoding() const { return toHVNString(encoding_); }

}  // namespace AdvXMLParser
