#include "xml/xml_parse.h"

#include <expat.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "xml/xml_chars.h"

namespace norv::xml {

namespace {

// Expat reads forward and keeps no tree: a manifest of a million entries costs its own
// bytes and the caller's table, nothing more. It is fed in slices, because a single call
// with the whole input would make it copy the input into a buffer of its own first.
constexpr size_t kSlice = size_t{1} << 16;

// Owns one parser.
class Parser {
 public:
  Parser() : parser_(XML_ParserCreate("UTF-8")) {}  // UTF-8 whatever the declaration names
  ~Parser() {
    if (parser_) XML_ParserFree(parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  XML_Parser get() const { return parser_; }

 private:
  XML_Parser parser_;
};

bool IsLayoutBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Turns expat's callbacks into the handler's Start/End calls. A run of character data is
// everything between two pieces of markup; one made only of blanks as written (a reference
// such as "&#32;" is no blank) is layout, not text, as in the other system's reader.
class Reader {
 public:
  Reader(XML_Parser parser, XmlHandler& handler) : parser_(parser), handler_(handler) {
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &Reader::OnStart, &Reader::OnEnd);
    XML_SetCharacterDataHandler(parser, &Reader::OnText);
    XML_SetStartCdataSectionHandler(parser, &Reader::OnCdataStart);
    XML_SetEndCdataSectionHandler(parser, &Reader::OnCdataEnd);
    XML_SetCommentHandler(parser, &Reader::OnComment);
    XML_SetProcessingInstructionHandler(parser, &Reader::OnInstruction);
    // No document type declaration: no entity beyond the five predefined ones.
    XML_SetStartDoctypeDeclHandler(parser, &Reader::OnDoctype);
  }

  bool refused() const { return refused_; }

 private:
  static Reader& Of(void* data) { return *static_cast<Reader*>(data); }

  void Refuse() {
    refused_ = true;
    XML_StopParser(parser_, XML_FALSE);
  }

  // Ends the current run of character data at a piece of markup.
  void EndRun() {
    if (!open_.empty() && !run_.empty() && !(run_is_layout_ && !in_cdata_))
      open_.back().append(run_);
    run_.clear();
    run_is_layout_ = true;
  }

  static void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char**) {
    Reader& r = Of(data);
    r.EndRun();
    if (r.open_.size() >= kMaxDepth) return r.Refuse();
    r.handler_.Start(name, r.open_.size() + 1);
    r.open_.emplace_back();
  }

  static void XMLCALL OnEnd(void* data, const XML_Char*) {
    Reader& r = Of(data);
    r.EndRun();
    r.handler_.End(r.open_.back(), r.open_.size());
    r.open_.pop_back();
  }

  static void XMLCALL OnText(void* data, const XML_Char* text, int length) {
    Reader& r = Of(data);
    if (r.run_is_layout_ && !r.in_cdata_) {
      // Judged by the bytes as written: a reference to a blank is text.
      int offset = 0, size = 0;
      const char* input = XML_GetInputContext(r.parser_, &offset, &size);
      const int count = XML_GetCurrentByteCount(r.parser_);
      if (!input || offset < 0 || count < 0 || offset + count > size) {
        r.run_is_layout_ = false;
      } else {
        const std::string_view raw(input + offset, static_cast<size_t>(count));
        r.run_is_layout_ = std::all_of(raw.begin(), raw.end(), IsLayoutBlank);
      }
    }
    r.run_.append(text, length);
  }

  static void XMLCALL OnCdataStart(void* data) {
    Reader& r = Of(data);
    r.EndRun();
    r.in_cdata_ = true;
  }

  static void XMLCALL OnCdataEnd(void* data) {
    Reader& r = Of(data);
    r.EndRun();  // a CDATA section is text even when it holds only blanks
    r.in_cdata_ = false;
  }

  static void XMLCALL OnComment(void* data, const XML_Char*) { Of(data).EndRun(); }
  static void XMLCALL OnInstruction(void* data, const XML_Char*, const XML_Char*) { Of(data).EndRun(); }

  static void XMLCALL OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    Of(data).Refuse();
  }

  XML_Parser parser_;
  XmlHandler& handler_;
  std::vector<std::string> open_;  // the text so far of each element left open
  std::string run_;
  bool run_is_layout_ = true;
  bool in_cdata_ = false;
  bool refused_ = false;
};

}  // namespace

bool ReadXml(std::string& bytes, XmlHandler& handler) {
  if (bytes.empty()) return false;
  // Refused rather than cut or passed on, by the same rule on both systems.
  if (HasForbiddenCharacters(bytes)) return false;
  Parser parser;
  if (!parser.get()) return false;
  Reader reader(parser.get(), handler);
  for (size_t at = 0; at < bytes.size(); at += kSlice) {
    const size_t length = std::min(kSlice, bytes.size() - at);
    const bool last = at + length == bytes.size();
    if (XML_Parse(parser.get(), bytes.data() + at, static_cast<int>(length), last) != XML_STATUS_OK)
      return false;
    if (reader.refused()) return false;
  }
  return !reader.refused();
}

bool ReadXmlFrom(const XmlSource& read, XmlHandler& handler) {
  Parser parser;
  if (!parser.get()) return false;
  Reader reader(parser.get(), handler);
  // What was read and not yet parsed: a piece is passed on only up to where the check for
  // forbidden characters can be cut without changing its verdict.
  std::string pending;
  std::vector<char> buffer(kSlice);
  bool any = false;
  size_t look_again_at = 0;  // a long text or comment without a cut: looked at again when twice as long
  for (bool end = false; !end;) {
    const size_t n = read(buffer.data(), buffer.size());
    end = n == 0;
    pending.append(buffer.data(), n);
    any = any || n > 0;
    if (!end && pending.size() < look_again_at) continue;
    const size_t cut = end ? pending.size() : LastSafeCut(pending);
    if (cut == 0 && !end) {
      look_again_at = pending.size() * 2;
      continue;
    }
    look_again_at = 0;
    const std::string_view piece(pending.data(), cut);
    if (HasForbiddenCharacters(piece)) return false;
    for (size_t at = 0; at < piece.size() || (end && at == 0); at += kSlice) {
      const size_t length = std::min(kSlice, piece.size() - at);
      const bool last = end && at + length == piece.size();
      if (XML_Parse(parser.get(), piece.data() + at, static_cast<int>(length), last) != XML_STATUS_OK) return false;
      if (reader.refused()) return false;
    }
    pending.erase(0, cut);
  }
  return any && !reader.refused();
}

}  // namespace norv::xml
