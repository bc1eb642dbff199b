/*
 * Holds an XML element tree in memory, lays it out as text and builds it again from parsed bytes.
 * Saving walks the tree and passes open and close events to one layout object, which appends text
 * to a string; the streaming writer sends its events to the same kind of object, so both give the
 * same form. Streamed output is passed on to the file in chunks as elements close, and the rest
 * goes out at the end. Loading copies the bytes, lets the platform's reader call a tree builder,
 * and swaps the new root in after the whole parse has succeeded.
 */
#include "xml/xml_document.h"

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <utility>

#include "base/ascii.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "xml/xml_parse.h"

namespace norv::xml {

namespace {

// Bytes gathered before each write of a streamed document.
constexpr size_t kWriteChunk = 256 * 1024;

// Without the cast, bytes of 0x80 and above would be negative where char is signed, and trimming
// would eat UTF-8 letters.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

// Appends `text` with the five escapes; runs without a special character go in one append.
void AppendEscaped(std::string& out, const std::string& text) {
  // Start of the text not yet copied. For "a<b", the "<" appends "a" and "&lt;" and moves this to
  // "b", which the append after the loop writes.
  const char* run = text.data();
  const char* end = run + text.size();
  for (const char* p = run; p != end; ++p) {
    const char* entity;
    switch (*p) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&quot;"; break;
      case '\'': entity = "&apos;"; break;
      // Goes on with the for loop, past the appends below, so an ordinary character just lengthens
      // the run.
      default: continue;
    }
    out.append(run, p);
    out.append(entity);
    run = p + 1;
  }
  out.append(run, end);
}

void AppendIndent(std::string& out, size_t depth) { out.append(depth, '\t'); }

constexpr const char* kDeclaration = "<?xml version=\"1.0\"?>\r\n";
constexpr const char* kDeclarationUtf8 = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

// The layout of a written document, shared by the tree's writer and the streaming one.
// An opened element waits until its first child or its end tells which form it takes.
class Layout {
 public:
  explicit Layout(std::string& out) : out_(out) {}

  void Open(const std::string& name, const std::string& value) {
    // An element still waiting here has just got its first child, so its opening line must be
    // written before the new one takes its place.
    WritePending();
    pending_ = true;
    pending_name_.assign(name);
    pending_value_.assign(value);
  }

  void Close() {
    if (pending_) {
      pending_ = false;
      // A waiting element is not in open_ yet, so the size of open_ is its own depth: 0 for the
      // root, 1 for its children.
      AppendIndent(out_, open_.size());
      out_ += '<';
      out_ += pending_name_;
      if (pending_value_.empty()) {
        out_ += "/>\r\n";
        return;
      }
      out_ += '>';
      AppendEscaped(out_, pending_value_);
      out_ += "</";
      out_ += pending_name_;
      out_ += ">\r\n";
      return;
    }
    if (open_.empty()) throw std::logic_error("XML element closed twice");
    // The element being closed is still in open_, so one less than the size lines its end tag up
    // with its start tag.
    AppendIndent(out_, open_.size() - 1);
    out_ += "</";
    out_ += open_.back();
    out_ += ">\r\n";
    open_.pop_back();
  }

  bool Complete() const { return !pending_ && open_.empty(); }

 private:
  // An element with children: its opening line. Text beside children never comes from our
  // writers; it stays on the opening line so that a read-back keeps it.
  void WritePending() {
    if (!pending_) return;
    pending_ = false;
    AppendIndent(out_, open_.size());
    out_ += '<';
    out_ += pending_name_;
    out_ += '>';
    AppendEscaped(out_, pending_value_);
    out_ += "\r\n";
    open_.push_back(pending_name_);
  }

  // The owner may empty this string between calls: the layout keeps its state in the members below
  // and does not look back at what it wrote.
  std::string& out_;
  std::vector<std::string> open_;
  bool pending_ = false;
  std::string pending_name_;
  std::string pending_value_;
};

// Writes the tree below `root` in document order, with an explicit stack (no recursion).
void LayOut(const XmlNode& root, Layout& layout, const std::function<void()>& after_element) {
  struct Open {
    const XmlNode* node;
    size_t next_child;
  };
  std::vector<Open> open;
  layout.Open(root.Name(), root.RawValue());
  open.push_back({&root, 0});
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next_child < top.node->NodeCount()) {
      // The index moves on before the push below, which may reallocate the stack and leave `top`
      // dangling; `top` is not used after it.
      const XmlNode* child = top.node->Nodes(top.next_child++);
      layout.Open(child->Name(), child->RawValue());
      open.push_back({child, 0});
      continue;
    }
    layout.Close();
    open.pop_back();
    if (after_element) after_element();
  }
}

}  // namespace

XmlNode::XmlNode(std::string name) : name_(std::move(name)) {}

XmlNode::~XmlNode() {
  // Detach every descendant into one list so that no destructor recurses.
  if (children_.empty()) return;
  std::vector<std::unique_ptr<XmlNode>> pending = std::move(children_);
  while (!pending.empty()) {
    std::unique_ptr<XmlNode> node = std::move(pending.back());
    pending.pop_back();
    for (auto& child : node->children_) pending.push_back(std::move(child));
    // The moved-from pointers are null but still counted. Clearing them lets the node's own
    // destructor return at once.
    node->children_.clear();
  }
}

std::string_view TrimValue(std::string_view text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && IsBlank(text[first])) ++first;
  while (last > first && IsBlank(text[last - 1])) --last;
  // A view into the caller's characters, valid as long as they are. " ab " gives first 1 and last
  // 3, so "ab"; text of blanks alone gives an empty view.
  return text.substr(first, last - first);
}

std::string XmlNode::Value() const { return std::string(TrimValue(value_)); }

void XmlNode::SetValue(std::string utf8) { value_ = std::move(utf8); }

std::string FormatDateTime(std::chrono::system_clock::time_point moment) {
  using namespace std::chrono;
  // floor rounds towards the past, also before 1970: half a second before the epoch becomes second
  // -1, day -1, and so 1969-12-31T23:59:59Z.
  const auto seconds = floor<std::chrono::seconds>(moment);
  const auto day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss time{seconds - day};
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

void XmlNode::SetValueAsDateTime(std::chrono::system_clock::time_point moment) {
  value_ = FormatDateTime(moment);
}

// Decimal only, with an optional '+' or '-' sign: hexadecimal forms are never written by
// the system, so a "$1F" in a manifest is as wrong as any other non-number.
int32_t XmlNode::GetValueAsInteger() const {
  const std::string text = Value();
  const auto fail = [&text]() -> int32_t {
    throw ConversionError("'" + text + "' is not a valid integer value");
  };
  size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) {
    negative = text[pos] == '-';
    ++pos;
  }
  // Refuses empty text and a sign with no digits.
  if (pos == text.size()) return fail();
  // The negative side reaches one further: "-2147483648" is accepted, "2147483648" is not.
  const int64_t limit = negative ? int64_t{1} << 31 : (int64_t{1} << 31) - 1;
  int64_t magnitude = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c < '0' || c > '9') return fail();
    magnitude = magnitude * 10 + (c - '0');
    // Tested after each digit, so magnitude stays far inside 64 bits however long the text is.
    if (magnitude > limit) return fail();
  }
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

XmlNode* XmlNode::NodeNew(std::string name) {
  children_.push_back(std::make_unique<XmlNode>(std::move(name)));
  // The tree owns the node. The pointer stays valid when more children are added, because the
  // vector moves the owning pointers and not the nodes.
  return children_.back().get();
}

XmlNode* XmlNode::NodeByName(const std::string& name) const {
  for (const auto& child : children_) {
    if (EqualsIgnoringAsciiCase(child->name_, name)) return child.get();
  }
  return nullptr;
}

void XmlNode::WriteInteger(const std::string& name, int64_t value, int64_t /*default_value*/) {
  XmlNode* node = NodeByName(name);
  if (node == nullptr) node = NodeNew(name);
  node->SetValue(std::to_string(value));
}

XmlDocument::XmlDocument(std::string root_name)
    : declare_utf8_(!root_name.empty()), root_(std::make_unique<XmlNode>(std::move(root_name))) {}

std::string XmlDocument::SaveToString() const {
  std::string out;
  out.reserve(1 << 16);
  out += declare_utf8_ ? kDeclarationUtf8 : kDeclaration;
  // ReplaceRoot can leave no root; the document is then just its declaration.
  if (!root_) return out;
  Layout layout(out);
  LayOut(*root_, layout, {});
  return out;
}

void XmlDocument::SaveToFile(const std::string& path) const {
  // Streamed: the document's bytes never stand beside its tree in memory.
  platform::OutputFile file(path);
  std::string out = declare_utf8_ ? kDeclarationUtf8 : kDeclaration;
  if (root_) {
    Layout layout(out);
    // Runs after each element closes, when the text may be handed over and dropped. Opening lines
    // do not trigger a write, so the string can grow past the chunk size.
    LayOut(*root_, layout, [&] {
      if (out.size() < kWriteChunk) return;
      file.Write(out.data(), out.size());
      out.clear();
    });
  }
  file.Write(out.data(), out.size());
  file.Close();
}

// --- XmlWriter -------------------------------------------------------------------------

struct XmlWriter::Impl {
  explicit Impl(const std::string& path) : file(path) {}
  platform::OutputFile file;
  std::string buffer = kDeclaration;
  // Must stay declared after buffer, since members are built in that order and the layout keeps a
  // reference to it.
  Layout layout{buffer};
};

XmlWriter::XmlWriter(const std::string& path) : impl_(std::make_unique<Impl>(path)) {}

// Defined here because Impl is an incomplete type in the header. Text still in the buffer is not
// written.
XmlWriter::~XmlWriter() = default;

void XmlWriter::Open(const std::string& name, const std::string& value) {
  impl_->layout.Open(name, value);
}

void XmlWriter::Close() {
  impl_->layout.Close();
  if (impl_->buffer.size() < kWriteChunk) return;
  impl_->file.Write(impl_->buffer.data(), impl_->buffer.size());
  impl_->buffer.clear();
}

void XmlWriter::Finish() {
  // Checked before the last write, so an element left open throws with the buffered text still
  // unwritten.
  if (!impl_->layout.Complete()) throw std::logic_error("XML document written incomplete");
  impl_->file.Write(impl_->buffer.data(), impl_->buffer.size());
  impl_->buffer.clear();
  impl_->file.Close();
}

namespace {

// Builds our tree from the reader's calls.
class TreeBuilder : public XmlHandler {
 public:
  void Start(std::string_view name, size_t depth) override {
    // Cuts the stack back to the ancestors, so its last entry is the parent. At depth 1 it becomes
    // empty and the element becomes the root; at depth 3 two ancestors stay.
    open_.resize(depth - 1);
    if (open_.empty()) {
      root_ = std::make_unique<XmlNode>(std::string(name));
      open_.push_back(root_.get());
    } else {
      open_.push_back(open_.back()->NodeNew(std::string(name)));
    }
  }
  void End(std::string_view text, size_t depth) override {
    if (!text.empty()) open_[depth - 1]->SetValue(std::string(text));
    open_.resize(depth - 1);
  }
  std::unique_ptr<XmlNode> Take() { return std::move(root_); }

 private:
  std::unique_ptr<XmlNode> root_;
  // Not owning: root_ holds the nodes, and these point into its tree.
  std::vector<XmlNode*> open_;
};

}  // namespace

std::unique_ptr<XmlNode> ParseXml(const char* data, size_t size) {
  if (data == nullptr || size == 0) return nullptr;
  std::string bytes;
  bytes.reserve(size + 1);  // room for the end mark of an in-place parse
  // A copy, because the reader may change the bytes it parses.
  bytes.assign(data, size);
  TreeBuilder builder;
  if (!ReadXml(bytes, builder)) return nullptr;
  return builder.Take();
}

bool XmlDocument::LoadFromString(const std::string& bytes) {
  std::unique_ptr<XmlNode> root = ParseXml(bytes.data(), bytes.size());
  if (!root) return false;
  // Frees the old tree, so node pointers taken from it earlier are no longer valid.
  root_ = std::move(root);
  return true;
}

bool XmlDocument::LoadFromFile(const std::string& path) {
  std::string bytes;
  try {
    bytes = platform::ReadWholeFile(path);
  } catch (const platform::SystemError&) {
    return false;
  }
  return LoadFromString(bytes);
}

bool XmlDocument::LoadFromStream(std::istream& in) {
  std::string bytes;
  char buffer[1 << 16];
  // The last, short read sets the fail state but still delivers bytes, so gcount decides whether
  // to go on.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.append(buffer, static_cast<size_t>(in.gcount()));
  }
  // End of input also sets the fail bit, so bad() is what tells a real read error from a normal
  // end.
  if (in.bad()) return false;
  return LoadFromString(bytes);
}

}  // namespace norv::xml
