/*
 * Stores one file list per server folder, together with the validators it came with, so that a
 * later request can be conditional and a 304 answered from disk. Keep writes a text header, a
 * blank line and the raw list into a temporary file and renames it into place. Find accepts a copy
 * only if header, size and digest all agree, and Copy checks the digest again while it streams the
 * list out. A copy that fails in Find counts as none kept.
 */
#include "client/kept_list.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <vector>

#include "base/ascii.h"
#include "common/etc_func.h"
#include "common/md5.h"
#include "common/paths.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/temp_file.h"
#include "platform/text.h"

namespace norv {
namespace {

// Find compares the whole first line with this text, so changing it makes the copies already on
// disk count as absent.
constexpr char kMagic[] = "UpdateNorv kept list 1";
// The header holds two addresses and two validators of at most 1 KiB each: an address
// longer than this is not kept, and a header longer than the whole is damage.
constexpr size_t kMaxAddressBytes = 4096;
// Two addresses and two validators take at most 2 * 4096 + 2 * 1024 = 10240 bytes, which leaves
// about 6 KiB for the names, size and digest.
constexpr size_t kMaxHeaderBytes = 16 * 1024;
constexpr size_t kChunk = 64 * 1024;

// The fields of the header, one a line, in this order.
constexpr const char* kFields[] = {"server ", "list ", "etag ", "last-modified ", "size ", "md5 "};

// A line break inside a value would shift the fields after it or end the header early.
bool FitsLine(const std::string& text, size_t max) {
  return text.size() <= max && text.find_first_of("\r\n") == std::string::npos;
}

// Upper case only, because the digest is later compared as plain text with what MD5DigestToStr
// returns.
bool IsDigest(const std::string& text) {
  if (text.size() != 32) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Reads `size` bytes from `in` at its position into `sink` (when given), digesting them;
// throws SystemError when the file ends early.
std::string DigestBytes(platform::InputFile& in, int64_t size, http::Sink* sink,
                        const std::string& path) {
  TMD5Context context;
  MD5Init(context);
  std::vector<char> buffer(kChunk);
  int64_t left = size;
  while (left > 0) {
    // Never asks for more than is left: for 150000 bytes, full reads take 65536, 65536 and then
    // 18928.
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buffer.size())));
    const size_t n = in.Read(buffer.data(), want);
    if (n == 0) throw platform::SystemError("Сохранённый список файлов короче, чем записано в нём: " + path);
    MD5Update(context, buffer.data(), n);
    // The sink gets each piece before the digest is known, so a caller that finds a mismatch must
    // discard what was written.
    if (sink) sink->Write(buffer.data(), n);
    left -= static_cast<int64_t>(n);
  }
  TMD5Digest digest;
  MD5Final(digest, context);
  return MD5DigestToStr(digest);
}

}  // namespace

KeptLists::KeptLists(std::string state_folder) : folder_(std::move(state_folder)) {}

std::string KeptLists::PathFor(const std::string& base) const {
  if (folder_.empty()) return {};
  TMD5Context context;
  MD5Init(context);
  MD5Update(context, base.data(), base.size());
  TMD5Digest digest;
  MD5Final(digest, context);
  // Hashing turns any address into a valid file name of fixed length. The name depends on `base`
  // alone, so a newer list for the same folder replaces the older one.
  return folder_ + "list-" + AsciiToLower(MD5DigestToStr(digest)) + ".kept";
}

bool KeptLists::LiesIn(const std::string& folder) const {
  // A prefix test on upper-cased text, so `folder` needs its closing separator: without it, a
  // sibling whose name starts the same way would match too.
  return !folder_.empty() && platform::UpperCase(folder_).rfind(platform::UpperCase(folder), 0) == 0;
}

std::optional<KeptList> KeptLists::Find(const std::string& base, const std::string& list_address,
                                        int64_t max_size) const {
  const std::string path = PathFor(base);
  if (path.empty()) return std::nullopt;
  try {
    platform::InputFile in(path);
    std::string head(kMaxHeaderBytes, '\0');
    head.resize(in.Read(head.data(), head.size()));
    // The read usually takes in the start of the list as well. The first blank line is still the
    // header's end, since each header line begins with its field name and no value holds a line
    // break.
    const size_t end = head.find("\n\n");
    if (end == std::string::npos) return std::nullopt;
    const std::vector<std::string> lines = SplitText(head.substr(0, end), '\n');
    if (lines.size() != 1 + std::size(kFields) || lines[0] != kMagic) return std::nullopt;
    std::string values[std::size(kFields)];
    for (size_t i = 0; i < std::size(kFields); ++i) {
      const std::string& line = lines[i + 1];
      const std::string name = kFields[i];
      if (line.compare(0, name.size(), name) != 0) return std::nullopt;
      values[i] = line.substr(name.size());
    }
    // The stored addresses are compared in full: the file name is only a hash of `base` and says
    // nothing of which list was kept.
    if (values[0] != base || values[1] != list_address) return std::nullopt;
    KeptList list;
    list.file = path;
    list.validators.etag = values[2];
    list.validators.last_modified = values[3];
    const std::string& size = values[4];
    // The whole line must be a number: "120x" stops the parse before the end and is refused.
    const auto [ptr, ec] = std::from_chars(size.data(), size.data() + size.size(), list.size);
    if (ec != std::errc() || ptr != size.data() + size.size() || list.size < 0 ||
        list.size > std::min(max_size, kMaxListBytes))
      return std::nullopt;
    list.md5 = values[5];
    if (!IsDigest(list.md5)) return std::nullopt;
    // With neither validator the request could not be conditional, so the copy would be of no use.
    if (list.validators.etag.empty() && list.validators.last_modified.empty()) return std::nullopt;
    // Skips both line feeds. With `end` at 300 the list starts at 302, and for a size of 5000 the
    // file must be exactly 5302 bytes long.
    list.offset = static_cast<int64_t>(end + 2);
    if (in.Size() != list.offset + list.size) return std::nullopt;
    in.Seek(list.offset);
    if (DigestBytes(in, list.size, nullptr, path) != list.md5) return std::nullopt;
    return list;
  } catch (const platform::SystemError&) {
    return std::nullopt;  // missing, unreadable, or cut short: asked for as if none were kept
  }
}

void KeptLists::Copy(const KeptList& list, http::Sink& sink) {
  platform::InputFile in(list.file);
  if (in.Size() != list.offset + list.size)
    throw platform::SystemError("Сохранённый список файлов изменился: " + list.file);
  in.Seek(list.offset);
  // The file may have been replaced since Find, so the digest is taken again over the bytes
  // actually delivered. On a throw the sink already holds them, and the caller must drop its
  // output.
  if (DigestBytes(in, list.size, &sink, list.file) != list.md5)
    throw platform::SystemError("Сохранённый список файлов изменился: " + list.file);
}

void KeptLists::Keep(const std::string& base, const std::string& list_address,
                     const http::ResponseValidators& validators, const std::string& list_file) const noexcept {
  const std::string path = PathFor(base);
  if (path.empty() || (validators.etag.empty() && validators.last_modified.empty())) return;
  if (!FitsLine(base, kMaxAddressBytes) || !FitsLine(list_address, kMaxAddressBytes) ||
      !FitsLine(validators.etag, http::kMaxValidatorBytes) ||
      !FitsLine(validators.last_modified, http::kMaxValidatorBytes))
    return;
  std::string temporary;
  try {
    platform::InputFile in(list_file);
    const int64_t size = in.Size();
    if (size < 0 || size > kMaxListBytes) return;
    TMD5Digest digest;
    MD5Stream(in, digest);
    std::string head = std::string(kMagic) + "\n";
    // In the order of kFields: Find reads these values back by position.
    const std::string values[] = {base, list_address, validators.etag, validators.last_modified,
                                  std::to_string(size), MD5DigestToStr(digest)};
    for (size_t i = 0; i < std::size(kFields); ++i) head += kFields[i] + values[i] + "\n";
    head += "\n";

    ForceDirectories(ExtractFilePath(path));
    // A name of this process's own: two runs for the same address never write one file.
    temporary = path + "." + std::to_string(platform::CurrentProcessId()) + ".tmp";
    // A file left by an earlier process with the same id would stand in the way of kCreateNew.
    platform::RemoveFile(temporary);
    {
      platform::OutputFile out(temporary, platform::OutputFile::Mode::kCreateNew);
      out.Write(head.data(), head.size());
      // The list's own check of what was copied: a file that changed meanwhile is refused
      // by the next Find, never taken.
      in.Seek(0);
      std::vector<char> buffer(kChunk);
      while (const size_t n = in.Read(buffer.data(), buffer.size())) out.Write(buffer.data(), n);
      // Written out and closed before the rename, so the final name does not come to stand for a
      // half-written copy. Until then the previous copy stays in place.
      out.Sync();
      out.Close();
    }
    if (!platform::RenameReplacing(temporary, path)) platform::RemoveFile(temporary);
  } catch (...) {
    // Still empty if the failure came before the name was chosen, and then there is nothing to
    // remove. A failure to keep the list is not reported: the next run simply asks for it in full.
    if (!temporary.empty()) platform::RemoveFile(temporary);
  }
}

void KeptLists::Forget(const std::string& base) const noexcept {
  const std::string path = PathFor(base);
  if (!path.empty()) platform::RemoveFile(path);
}

}  // namespace norv
