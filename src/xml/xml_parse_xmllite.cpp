#include "xml/xml_parse.h"

#include <windows.h>
#include <objbase.h>
#include <shlwapi.h>
#include <xmllite.h>

#include <climits>
#include <string>
#include <string_view>
#include <vector>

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
        handler.End(platform::Narrow(open.back()), open.size());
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
  const std::string_view xml(bytes);
  // Wine's xmllite loops on a NUL instead of failing; and a forbidden character, raw or
  // referenced, is refused rather than passed on or cut.
  if (HasForbiddenCharacters(xml)) return false;
  const XmlLite& lib = Library();
  if (!lib.create_reader) return false;
  ComPtr<IXmlReader> reader;
  ComPtr<IStream> stream;
  ComPtr<IUnknown> input;
  if (!OpenReader(lib, xml, reader, stream, input)) return false;
  return ReadNodes(*reader.get(), xml, handler);
}

}  // namespace norv::xml
