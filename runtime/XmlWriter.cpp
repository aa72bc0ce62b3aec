// Node::write: the XML writer, line feeds only, two blanks of indentation per level.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/XmlDocument.h"
#include "runtime/XmlEscape.h"

namespace AdvXMLParser {

namespace {

constexpr std::string_view kIndent = "  ";
constexpr std::string_view kCDataEnd = "]]>";
// Ends the section after "]]" and opens a new one for ">", so no "]]>" stands inside.
constexpr std::string_view kCDataEndSplit = "]]]]><![CDATA[>";

}  // namespace

// Writes one node and its descendants into a text, iterating so that depth costs no stack.
class Writer {
 public:
  void write(const Node& top);
  const std::string& text() const { return text_; }

 private:
  // Writes the node, or for a container with children its start; true when children follow.
  bool open(const Node& node, uint32_t depth);
  void close(const NodeContainer& container, uint32_t depth);
  // A line feed unless the text is already at the start of a line, then (depth - 1) indents.
  void startLine(uint32_t depth);
  void appendEscaped(std::string_view text);

  std::string text_;
};

void Writer::write(const Node& top) {
  struct Level {
    const NodeContainer* container;
    size_t next;
    uint32_t depth;
  };
  // The first node written has depth 1; a document's root is the first element.
  uint32_t topDepth = top.getKind() == Node::Kind::kDocument ? 0 : 1;
  if (!open(top, topDepth)) return;
  std::vector<Level> levels{{static_cast<const NodeContainer*>(&top), 0, topDepth}};
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.container->children_.size()) {
      close(*level.container, level.depth);
      levels.pop_back();
      continue;
    }
    const Node& child = *level.container->children_[level.next++];
    uint32_t depth = level.depth + 1;
    if (open(child, depth)) levels.push_back({static_cast<const NodeContainer*>(&child), 0, depth});
  }
}

bool Writer::open(const Node& node, uint32_t depth) {
  switch (node.kind_) {
    case Node::Kind::kNull:
      return false;
    case Node::Kind::kDocument: {
      const auto& document = static_cast<const Document&>(node);
      text_ += "<?xml version=\"";
      appendEscaped(document.version_);
      text_ += "\" encoding=\"";
      appendEscaped(document.encoding_);
      text_ += "\"?>\n";
      return true;
    }
    case Node::Kind::kElement: {
      const auto& element = static_cast<const Element&>(node);
      startLine(depth);
      text_ += '<';
      text_ += element.name_;
      for (const Element::Attribute& attribute : element.attributes_) {
        text_ += ' ';
        text_ += attribute.name;
        text_ += "=\"";
        appendEscaped(attribute.value);
        text_ += '"';
      }
      if (element.children_.empty()) {
        text_ += "/>";
        return false;
      }
      text_ += '>';
      return true;
    }
    case Node::Kind::kText:
      appendEscaped(node.value_);
      return false;
    case Node::Kind::kCData:
      startLine(depth);
      appendCData(text_, node.value_);
      return false;
    case Node::Kind::kComment:
      startLine(depth);
      text_ += "<!--";
      text_ += node.value_;
      text_ += "-->";
      return false;
    case Node::Kind::kProcessingInstruction:
      startLine(depth);
      text_ += "<?";
      text_ += node.name_;
      if (!node.value_.empty()) {
        text_ += ' ';
        text_ += node.value_;
      }
      text_ += "?>";
      return false;
  }
  return false;
}

void Writer::close(const NodeContainer& container, uint32_t depth) {
  if (!container.isElement()) return;
  if (container.children_.back()->isElement()) startLine(depth);
  text_ += "</";
  text_ += container.name_;
  text_ += '>';
}

void Writer::startLine(uint32_t depth) {
  if (text_.empty() || text_.back() != '\n') text_ += '\n';
  for (uint32_t level = 1; level < depth; ++level) text_ += kIndent;
}

void Writer::appendEscaped(std::string_view text) {
  size_t done = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    const char* escaped = xmlEscapeOf(text[at]);
    if (escaped == nullptr) continue;
    text_.append(text, done, at - done);
    text_ += escaped;
    done = at + 1;
  }
  text_.append(text, done);
}

void appendCData(std::string& out, std::string_view text) {
  out += "<![CDATA[";
  const size_t start = out.size();
  for (size_t at; (at = text.find(kCDataEnd)) != std::string_view::npos;) {
    out.append(text, 0, at);
    out += kCDataEndSplit;
    text.remove_prefix(at + kCDataEnd.size());
  }
  out += text;
  // A section holds no references: a forbidden character is replaced as in a text.
  std::replace_if(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), isForbiddenInXml,
                  '?');
  out += kCDataEnd;
}

void Node::write(HVNString& out) const {
  Writer writer;
  writer.write(*this);
  HVNString written(writer.text().c_str(), static_cast<int>(writer.text().size()));
  if (out.length() == 0) {
    out = written;
  } else {
    out += written;
  }
}

}  // namespace AdvXMLParser
