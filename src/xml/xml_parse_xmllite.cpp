#include "xml/xml_parse.h"

#include <windows.h>
#include <objbase.h>
#include <shlwapi.h>
#include <xmllite.h>

#include <climits>
#include <string>
#include <vector>

#include "platform/win_util.h"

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

struct Open {
  XmlNode* node;
  std::wstring text;  // the concatenated text and CDATA children
};

void Finish(Open& open) {
  if (!open.text.empty()) open.node->SetValue(platform::Narrow(open.text));
}

}  // namespace

std::unique_ptr<XmlNode> ParseXml(const char* data, size_t size) {
  if (data == nullptr || size == 0 || size > UINT_MAX) return nullptr;
  const XmlLite& lib = Library();
  if (!lib.create_reader) return nullptr;

  ComPtr<IXmlReader> reader;
  if (FAILED(lib.create_reader(__uuidof(IXmlReader), reinterpret_cast<void**>(reader.Receive()),
                               nullptr)))
    return nullptr;
  // No document type declaration: no entity of any kind beyond the five predefined ones.
  if (FAILED(reader->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Prohibit)))
    return nullptr;
  // Our own limit below decides; the reader's default would refuse the limit itself.
  reader->SetProperty(XmlReaderProperty_MaxElementDepth, kMaxDepth + 1);

  ComPtr<IStream> stream;
  stream.Attach(::SHCreateMemStream(reinterpret_cast<const BYTE*>(data), static_cast<UINT>(size)));
  if (!stream) return nullptr;
  // The bytes are UTF-8 whatever the declaration says.
  ComPtr<IUnknown> input;
  if (lib.create_input &&
      SUCCEEDED(lib.create_input(stream.get(), nullptr, L"utf-8", /*hint=*/FALSE, nullptr,
                                 input.Receive()))) {
    if (FAILED(reader->SetInput(input.get()))) return nullptr;
  } else if (FAILED(reader->SetInput(stream.get()))) {
    return nullptr;
  }

  std::unique_ptr<XmlNode> root;
  std::vector<Open> open;
  for (;;) {
    XmlNodeType type = XmlNodeType_None;
    const HRESULT hr = reader->Read(&type);
    if (hr == S_FALSE) break;  // end of input
    if (hr != S_OK) return nullptr;
    switch (type) {
      case XmlNodeType_Element: {
        const wchar_t* name = nullptr;
        UINT length = 0;
        if (FAILED(reader->GetQualifiedName(&name, &length))) return nullptr;
        const std::string utf8 = platform::Narrow(name, length);
        if (open.size() >= kMaxDepth) return nullptr;
        XmlNode* node;
        if (open.empty()) {
          if (root) return nullptr;  // a second root element
          root = std::make_unique<XmlNode>(utf8);
          node = root.get();
        } else {
          node = open.back().node->NodeNew(utf8);
        }
        // An empty element reports no end of its own.
        if (!reader->IsEmptyElement()) open.push_back({node, {}});
        break;
      }
      case XmlNodeType_EndElement:
        if (open.empty()) return nullptr;
        Finish(open.back());
        open.pop_back();
        break;
      case XmlNodeType_Text:
      case XmlNodeType_CDATA: {
        if (open.empty()) return nullptr;  // text beside the root
        const wchar_t* value = nullptr;
        UINT length = 0;
        if (FAILED(reader->GetValue(&value, &length))) return nullptr;
        open.back().text.append(value, length);
        break;
      }
      case XmlNodeType_DocumentType:
        return nullptr;
      default:  // whitespace between elements, comments, processing instructions, declaration
        break;
    }
  }
  if (!root || !open.empty()) return nullptr;
  return root;
}

}  // namespace norv::xml
