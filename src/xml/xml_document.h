#pragma once
// The XML document model of the update files: elements only, each holding either a text
// value or child elements. Our own writer produces the exact bytes of the file format;
// parsing is delegated per OS (xml_parse.h) and fills this same tree.
#include <chrono>
#include <cstdint>
#include <istream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace norv::xml {

// GetValueAsInteger on a text that is no 32-bit integer.
class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `text` without its leading and trailing characters of code 0..32: how every value is read.
std::string_view TrimValue(std::string_view text);

class XmlNode {
 public:
  explicit XmlNode(std::string name = {});
  ~XmlNode();  // iterative: a very deep tree must not exhaust the stack
  XmlNode(const XmlNode&) = delete;
  XmlNode& operator=(const XmlNode&) = delete;

  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }

  // The text with leading and trailing characters of code 0..32 removed; empty when none.
  std::string Value() const;
  // The text as stored (escapes already decoded), untrimmed.
  const std::string& RawValue() const { return value_; }
  // Sets the text (UTF-8); an empty value leaves the element in the one-line empty form.
  void SetValue(std::string utf8);
  // The moment in UTC as YYYY-MM-DDTHH:MM:SSZ.
  void SetValueAsDateTime(std::chrono::system_clock::time_point moment);
  // Value() as a signed 32-bit integer; throws ConversionError otherwise.
  int32_t GetValueAsInteger() const;

  // Appends a new child element and returns it.
  XmlNode* NodeNew(std::string name);
  // First direct child whose name equals `name` ignoring ASCII letter case; nullptr if none.
  XmlNode* NodeByName(const std::string& name) const;
  // Sets the decimal text of the first child named `name` (NodeByName), appending one when
  // there is none. Write-on-default is always on: written also when value == default_value.
  void WriteInteger(const std::string& name, int64_t value, int64_t default_value = 0);

  size_t NodeCount() const { return children_.size(); }
  XmlNode* Nodes(size_t index) const { return children_.at(index).get(); }

 private:
  friend class XmlDocument;
  std::string name_;
  std::string value_;
  std::vector<std::unique_ptr<XmlNode>> children_;
};

// The date-time form of the files: the moment in UTC as YYYY-MM-DDTHH:MM:SSZ.
std::string FormatDateTime(std::chrono::system_clock::time_point moment);

// Writes a document's bytes as its elements come, in exactly the layout of
// XmlDocument::SaveToString, so that a large document is never held whole. Elements are
// opened and closed in document order; an element opened and closed with no child between
// takes the one-line form.
class XmlWriter {
 public:
  // Creates (or empties) `path` and writes the declaration without an encoding. Throws
  // platform::SystemError, like every write below.
  explicit XmlWriter(const std::string& path);
  ~XmlWriter();  // an unfinished document is left as far as it was written
  XmlWriter(const XmlWriter&) = delete;
  XmlWriter& operator=(const XmlWriter&) = delete;

  void Open(const std::string& name, const std::string& value = {});
  void Close();
  // An element with a text value and no children.
  void Leaf(const std::string& name, const std::string& value) {
    Open(name, value);
    Close();
  }
  // Writes what is buffered and closes the file; every element must be closed.
  void Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class XmlDocument {
 public:
  // An empty document: the declaration and one root element named `root_name`. With an
  // empty root name the declaration names no encoding; otherwise it names "UTF-8".
  explicit XmlDocument(std::string root_name = {});

  XmlNode* Root() { return root_.get(); }
  const XmlNode* Root() const { return root_.get(); }

  // The document's exact bytes: declaration, TAB indentation, CR LF after every line,
  // the five escapes, UTF-8 without byte-order mark.
  std::string SaveToString() const;
  // Writes SaveToString() to `path`, replacing any file; throws platform::SystemError.
  void SaveToFile(const std::string& path) const;

  // Replace the content by the parsed document; false (content unchanged) when the input
  // cannot be read or is not well formed.
  bool LoadFromString(const std::string& bytes);
  bool LoadFromFile(const std::string& path);
  bool LoadFromStream(std::istream& in);

  // Used by the parsers: replaces the whole tree.
  void ReplaceRoot(std::unique_ptr<XmlNode> root) { root_ = std::move(root); }

 private:
  bool declare_utf8_ = false;
  std::unique_ptr<XmlNode> root_;
};

}  // namespace norv::xml
