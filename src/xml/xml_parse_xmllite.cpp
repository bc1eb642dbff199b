#include "xml/xml_parse.h"

#include <windows.h>
#include <objbase.h>
#include <shlwapi.h>
#include <xmllite.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "platform/utf8.h"
#include "platform/win_util.h"
#include "xml/xml_chars.h"

namespace norv::xml {

namespace {

using CreateXmlReaderFn = HRESULT(WINAPI*)(REFIID riid, void** reader, IMalloc* malloc);
using CreateInputWithEncodingNameFn = HRESULT(WINAPI*)(IUnknown* stream, IMalloc* malloc,
                                                       LPCWSTR encoding, BOOL hint,
                                                       LPCWSTR base_uri, IUnknown** input);

// xmllite.dll is part of Windows; it is loaded from the system folder only, never from the
// program folder or the current directory.
struct XmlLite {
  CreateXmlReaderFn create_reader = nullptr;
  CreateInputWithEncodingNameFn create_input = nullptr;

  XmlLite() {
    wchar_t folder[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(folder, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    const std::wstring path = std::wstring(folder, n) + L"\\xmllite.dll";
    HMODULE module = ::LoadLibraryExW(path.c_str(), nullptr, 0);  // kept for the process
    if (!module) return;
    create_reader = reinterpret_cast<CreateXmlReaderFn>(
        reinterpret_cast<void*>(::GetProcAddress(module, "CreateXmlReader")));
    create_input = reinterpret_cast<CreateInputWithEncodingNameFn>(
        reinterpret_cast<void*>(::GetProcAddress(module, "CreateXmlReaderInputWithEncodingName")));
  }
};

const XmlLite& Library() {
  static const XmlLite library;
  return library;
}

// Owns one COM reference.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() {
    if (p_) p_->Release();
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T** Receive() { return &p_; }
  void Attach(T* p) { p_ = p; }

 private:
  T* p_ = nullptr;
};

// The end tags in the text. Wine's xmllite closes the elements left open at the end of the
// input instead of failing, so the reported ends are checked against the real ones. In a
// well-formed document every "<" starts markup; "</" inside comments, CDATA sections and
// processing instructions is text.
size_t CountEndTags(std::string_view xml) {
  size_t count = 0;
  for (size_t i = xml.find('<'); i != std::string_view::npos; i = xml.find('<', i)) {
    if (const size_t past = SkipPlainTextMarkup(xml, i); past != i) {
      i = past;
      continue;
    }
    if (xml.compare(i, 2, "</") == 0) ++count;
    ++i;
  }
  return count;
}

// Length of the encoding declaration inside a leading "<?xml ...?>" (its position in
// `start`), so that it can be blanked: the bytes are read as UTF-8 whatever it names.
size_t EncodingDeclaration(std::string_view xml, size_t& start) {
  size_t pos = xml.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  if (xml.compare(pos, 5, "<?xml") != 0) return 0;
  const size_t end = xml.find("?>", pos);
  if (end == std::string_view::npos) return 0;
  const std::string_view declaration = xml.substr(0, end);
  const size_t name = declaration.find("encoding", pos);
  if (name == std::string_view::npos) return 0;
  const size_t open_quote = declaration.find_first_of("\"'", name);
  if (open_quote == std::string_view::npos) return 0;
  const size_t close_quote = declaration.find(declaration[open_quote], open_quote + 1);
  if (close_quote == std::string_view::npos) return 0;
  start = name;
  return close_quote + 1 - name;
}

// The bytes as a stream for the reader, with any encoding declaration blanked out.
IStream* InputStream(std::string_view xml) {
  size_t start = 0;
  const size_t length = EncodingDeclaration(xml, start);
  if (length == 0)
    return ::SHCreateMemStream(reinterpret_cast<const BYTE*>(xml.data()), static_cast<UINT>(xml.size()));
  IStream* stream = ::SHCreateMemStream(nullptr, 0);
  if (!stream) return nullptr;
  const std::string blanks(length, ' ');
  const std::string_view pieces[] = {xml.substr(0, start), blanks, xml.substr(start + length)};
  for (std::string_view piece : pieces) {
    ULONG written = 0;
    if (!piece.empty() &&
        FAILED(stream->Write(piece.data(), static_cast<ULONG>(piece.size()), &written))) {
      stream->Release();
      return nullptr;
    }
  }
  const LARGE_INTEGER zero{};
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  return stream;
}

// Names by the rules of XML 1.0 (fifth edition).
bool IsNameStartChar(uint32_t c) {
  return c == ':' || (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') ||
         (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || c == 0x200C || c == 0x200D ||
         (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool IsNameChar(uint32_t c) {
  return IsNameStartChar(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || c == 0x203F || c == 0x2040;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// U+FDD0, a noncharacter that no name may hold. In the text given to the reader it stands
// before a letter for a referenced blank, which Wine's xmllite would turn into a space, and
// before itself for itself; MarkedText turns both back.
constexpr wchar_t kMark = 0xFDD0;
constexpr std::string_view kMarkUtf8 = "\xEF\xB7\x90";

// The references to blanks as the mark and a letter.
constexpr struct {
  uint32_t blank;
  char letter;
} kMarkedBlanks[] = {{'\t', 't'}, {'\n', 'n'}, {'\r', 'r'}, {' ', 's'}};

std::string MarkedBlank(uint32_t blank) {
  for (const auto& [c, letter] : kMarkedBlanks)
    if (c == blank) return std::string(kMarkUtf8) + letter;
  return {};
}

// The element's text as the document gave it: marked blanks and marks turned back.
std::wstring MarkedText(std::wstring text) {
  size_t at = text.find(kMark);
  if (at == std::wstring::npos) return text;
  std::wstring out(text, 0, at);
  for (; at < text.size(); ++at) {
    if (text[at] != kMark || at + 1 == text.size()) {
      out += text[at];
      continue;
    }
    const wchar_t next = text[++at];
    wchar_t decoded = next;
    for (const auto& [c, letter] : kMarkedBlanks)
      if (next == static_cast<wchar_t>(letter)) decoded = static_cast<wchar_t>(c);
    out += decoded;
  }
  return out;
}

// What the system's reader lets through is checked here, so that a document reads the
// same on every Windows, under Wine and with expat: element and attribute names, entity
// and character references, attributes, comments, "]]>" in text. Character references
// become what Wine's xmllite keeps as they are: blanks in text are marked, characters past
// U+FFFF written as UTF-8. The structure (nesting, one root) is the reader's to check.
class Markup {
 public:
  explicit Markup(std::string_view xml) : xml_(xml) {}

  // False when the document is not well formed by the rules above.
  bool Check() {
    for (size_t i = 0; (i = xml_.find_first_of("<&]\xEF", i)) != std::string_view::npos;) {
      switch (xml_[i]) {
        case '<':
          if (!Tag(i)) return false;
          break;
        case '&':
          if (!Reference(i, /*in_text=*/true)) return false;
          break;
        case ']':
          if (xml_.compare(i, 3, "]]>") == 0) return false;
          ++i;
          break;
        default:
          if (xml_.compare(i, kMarkUtf8.size(), kMarkUtf8) == 0) {
            Replace(i, i + kMarkUtf8.size(), std::string(kMarkUtf8) + std::string(kMarkUtf8));
            i += kMarkUtf8.size();
          } else {
            ++i;
          }
      }
    }
    return true;
  }

  // After Check: whether the reader is to get other bytes than `xml`, and those bytes.
  bool Rewritten() const { return rewritten_; }
  std::string TakeRewritten() {
    out_.append(xml_.substr(copied_));
    return std::move(out_);
  }

 private:
  void Replace(size_t from, size_t to, const std::string& with) {
    out_.append(xml_.substr(copied_, from - copied_));
    out_ += with;
    copied_ = to;
    rewritten_ = true;
  }

  // Past the name at `at`, or `at` itself when no name starts there.
  size_t Name(size_t at) const {
    size_t i = at;
    while (i < xml_.size()) {
      uint32_t c;
      const size_t length = platform::DecodeUtf8(xml_, i, c);
      if (length == 0 || !(i == at ? IsNameStartChar(c) : IsNameChar(c))) break;
      i += length;
    }
    return i;
  }

  size_t Blanks(size_t at) const {
    while (at < xml_.size() && IsBlank(xml_[at])) ++at;
    return at;
  }

  // An entity or character reference at `at`; moves `at` past it.
  bool Reference(size_t& at, bool in_text) {
    const size_t end = xml_.find(';', at);
    if (end == std::string_view::npos) return false;
    const std::string_view body = xml_.substr(at + 1, end - at - 1);
    if (body.empty() || body[0] != '#') {
      // No document type declaration: only the five predefined entities exist.
      if (body != "lt" && body != "gt" && body != "amp" && body != "quot" && body != "apos") return false;
      at = end + 1;
      return true;
    }
    const bool hex = body.size() > 1 && body[1] == 'x';
    const std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) return false;
    uint32_t value = 0;
    for (char d : digits) {
      const int digit = hex ? HexValue(d) : (d >= '0' && d <= '9' ? d - '0' : -1);
      if (digit < 0) return false;
      value = std::min<uint32_t>(value * (hex ? 16 : 10) + uint32_t(digit), 0x110000);
    }
    if (!IsXmlChar(value)) return false;
    if (std::string blank = MarkedBlank(value); in_text && !blank.empty()) {
      Replace(at, end + 1, blank);
    } else if (value > 0xFFFF || (in_text && value == kMark)) {
      // Wine's xmllite refuses a reference past U+FFFF in an attribute.
      std::string raw;
      platform::AppendUtf8(raw, value);
      if (value == kMark) raw += raw;
      Replace(at, end + 1, raw);
    }
    at = end + 1;
    return true;
  }

  // The markup that starts with the "<" at `at`; moves `at` past it.
  bool Tag(size_t& at) {
    if (xml_.compare(at, 4, "<!--") == 0) {
      // "--" only at the end.
      const size_t end = xml_.find("--", at + 4);
      if (end == std::string_view::npos || xml_.compare(end, 3, "-->") != 0) return false;
      at = end + 3;
      return true;
    }
    if (xml_.compare(at, 9, "<![CDATA[") == 0) {
      const size_t end = xml_.find("]]>", at + 9);
      if (end == std::string_view::npos) return false;
      for (size_t mark = xml_.find(kMarkUtf8, at); mark < end; mark = xml_.find(kMarkUtf8, mark + 1))
        Replace(mark, mark + kMarkUtf8.size(), std::string(kMarkUtf8) + std::string(kMarkUtf8));
      at = end + 3;
      return true;
    }
    if (xml_.compare(at, 2, "<?") == 0) {
      const size_t target_end = Name(at + 2);
      const size_t end = xml_.find("?>", at + 2);
      if (target_end == at + 2 || end == std::string_view::npos) return false;
      if (target_end != end && !IsBlank(xml_[target_end])) return false;
      at = end + 2;
      return true;
    }
    if (xml_.compare(at, 2, "<!") == 0) return false;  // a document type declaration
    if (xml_.compare(at, 2, "</") == 0) {
      const size_t name_end = Name(at + 2);
      if (name_end == at + 2) return false;
      const size_t end = Blanks(name_end);
      if (end == xml_.size() || xml_[end] != '>') return false;
      at = end + 1;
      return true;
    }
    size_t i = Name(at + 1);
    if (i == at + 1) return false;
    std::vector<std::string_view> attributes;
    for (;;) {
      const size_t blanks_end = Blanks(i);
      if (xml_.compare(blanks_end, 1, ">") == 0 || xml_.compare(blanks_end, 2, "/>") == 0) {
        at = xml_.find('>', blanks_end) + 1;
        return true;
      }
      if (blanks_end == i) return false;  // an attribute must follow a blank
      const size_t name_end = Name(blanks_end);
      if (name_end == blanks_end) return false;
      const std::string_view name = xml_.substr(blanks_end, name_end - blanks_end);
      for (std::string_view other : attributes)
        if (other == name) return false;
      attributes.push_back(name);
      i = Blanks(name_end);
      if (i == xml_.size() || xml_[i] != '=') return false;
      i = Blanks(i + 1);
      if (i == xml_.size() || (xml_[i] != '"' && xml_[i] != '\'')) return false;
      const size_t close = xml_.find(xml_[i], i + 1);
      if (close == std::string_view::npos) return false;
      for (size_t j = i + 1; j < close;) {
        if (xml_[j] == '<') return false;
        if (xml_[j] == '&') {
          if (!Reference(j, /*in_text=*/false) || j > close) return false;
        } else {
          ++j;
        }
      }
      i = close + 1;
    }
  }

  std::string_view xml_;
  std::string out_;
  size_t copied_ = 0;
  bool rewritten_ = false;
};

}  // namespace

namespace {

// The reader, set on the bytes as UTF-8, with no document type declaration allowed. The
// stream and the input it reads must live as long as it does.
bool OpenReader(const XmlLite& lib, std::string_view xml, ComPtr<IXmlReader>& reader,
                ComPtr<IStream>& stream, ComPtr<IUnknown>& input) {
  if (FAILED(lib.create_reader(__uuidof(IXmlReader), reinterpret_cast<void**>(reader.Receive()),
                               nullptr)))
    return false;
  // No document type declaration: no entity of any kind beyond the five predefined ones.
  if (FAILED(reader->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Prohibit)))
    return false;
  // Our own limit below decides; the reader's default would refuse the limit itself.
  reader->SetProperty(XmlReaderProperty_MaxElementDepth, kMaxDepth + 1);

  stream.Attach(InputStream(xml));
  if (!stream) return false;
  // The bytes are UTF-8 whatever the declaration says.
  if (lib.create_input &&
      SUCCEEDED(lib.create_input(stream.get(), nullptr, L"utf-8", /*hint=*/FALSE, nullptr,
                                 input.Receive())))
    return SUCCEEDED(reader->SetInput(input.get()));
  return SUCCEEDED(reader->SetInput(stream.get()));
}

// Passes the reader's elements and their text to `handler`; false for anything that is not
// one well-formed document within the depth limit.
bool ReadNodes(IXmlReader& reader, std::string_view xml, XmlHandler& handler) {
  bool had_root = false;
  std::vector<std::wstring> open;  // the text so far of each element left open
  size_t end_elements = 0;
  // Every node takes at least one character of the input, apart from the ends of elements
  // left open; more reads than that mean a reader that no longer moves (Wine's xmllite at
  // text cut off by the end of the input).
  const size_t max_reads = xml.size() + kMaxDepth + 2;
  for (size_t reads = 0;; ++reads) {
    if (reads > max_reads) return false;
    XmlNodeType type = XmlNodeType_None;
    const HRESULT hr = reader.Read(&type);
    if (hr == S_FALSE) break;  // end of input
    if (hr != S_OK) return false;
    switch (type) {
      case XmlNodeType_Element: {
        const wchar_t* name = nullptr;
        UINT length = 0;
        if (FAILED(reader.GetQualifiedName(&name, &length))) return false;
        if (open.size() >= kMaxDepth) return false;
        if (open.empty()) {
          if (had_root) return false;  // a second root element
          had_root = true;
        }
        handler.Start(platform::Narrow(name, length), open.size() + 1);
        // An empty element reports no end of its own.
        if (reader.IsEmptyElement())
          handler.End({}, open.size() + 1);
        else
          open.emplace_back();
        break;
      }
      case XmlNodeType_EndElement:
        if (open.empty()) return false;
        ++end_elements;
        handler.End(platform::Narrow(MarkedText(std::move(open.back()))), open.size());
        open.pop_back();
        break;
      case XmlNodeType_Text:
      case XmlNodeType_CDATA: {
        if (open.empty()) return false;  // text beside the root
        const wchar_t* value = nullptr;
        UINT length = 0;
        if (FAILED(reader.GetValue(&value, &length))) return false;
        open.back().append(value, length);
        break;
      }
      case XmlNodeType_DocumentType:
        return false;
      default:  // whitespace between elements, comments, processing instructions, declaration
        break;
    }
  }
  return had_root && open.empty() && end_elements == CountEndTags(xml);
}

}  // namespace

bool ReadXml(std::string& bytes, XmlHandler& handler) {
  const size_t size = bytes.size();
  if (size == 0 || size > UINT_MAX) return false;
  std::string_view xml(bytes);
  // Wine's xmllite loops on a NUL instead of failing; and a forbidden character, raw or
  // referenced, is refused rather than passed on or cut.
  if (HasForbiddenCharacters(xml)) return false;
  Markup markup(xml);
  if (!markup.Check()) return false;
  if (markup.Rewritten()) {
    bytes = markup.TakeRewritten();
    xml = bytes;
  }
  const XmlLite& lib = Library();
  if (!lib.create_reader) return false;
  ComPtr<IXmlReader> reader;
  ComPtr<IStream> stream;
  ComPtr<IUnknown> input;
  if (!OpenReader(lib, xml, reader, stream, input)) return false;
  return ReadNodes(*reader.get(), xml, handler);
}

bool ReadXmlFrom(const XmlSource& read, XmlHandler& handler) {
  // The markup check and its rewriting look at the whole document: it is read whole here.
  std::string bytes;
  std::vector<char> buffer(size_t{1} << 16);
  while (const size_t n = read(buffer.data(), buffer.size())) bytes.append(buffer.data(), n);
  return ReadXml(bytes, handler);
}

}  // namespace norv::xml
