#pragma once
// Shared pieces of the process tests: how the real executable is started, an MD5 of the
// tests' own (the expected digests must not come from the code under test), and the
// documents as the tests expect them, rendered and read back from the wire format.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace norv::test::proc {

namespace fs = std::filesystem;

// Batch mode and the console view need no display: none is handed down. Every run gets
// its own temporary folder, so runs of parallel tests never share "%tmp%\VERSION.XML".
inline RunOptions Headless(const std::string& cwd, const std::string& tmpdir) {
  RunOptions options;
  options.cwd = cwd;
  options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
  options.env["TMPDIR"] = tmpdir;
  // The run log goes to a folder of the test program's own, not into the user's home, and
  // not into the test's folders, which tests compare before and after a run.
  static const TempDir state;
  options.env["XDG_STATE_HOME"] = state.path();
  options.timeout_seconds = 60;
  return options;
}

// The version image: FileVersion "2.5.0.17" under 040904E4.
inline constexpr const char* kMainVersion = "2.5.0.17";
inline constexpr const char* kOwnVersion = "1.0.0.0";

inline std::string PeFixture(const std::string& name = "version-pe32.exe") {
  return std::string(NORV_FIXTURES_DIR) + "/pe/" + name;
}

inline void PutFile(const std::string& from, const std::string& to) {
  WriteFile(to, ReadFile(from));
}

// --- MD5 (RFC 1321), written here so that the expectations stay independent -----------

inline std::string Md5Hex(const std::string& data) {
  static constexpr uint32_t k[64] = {
      0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
      0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
      0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
      0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
      0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
      0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
      0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
      0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
      0xeb86d391};
  static constexpr int r[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
  std::string msg = data;
  const uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  msg += '\x80';
  while (msg.size() % 64 != 56) msg += '\0';
  for (int i = 0; i < 8; ++i) msg += static_cast<char>(bits >> (8 * i));

  uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  for (size_t off = 0; off < msg.size(); off += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) {
      const auto* p = reinterpret_cast<const unsigned char*>(msg.data() + off + 4 * i);
      w[i] = p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    for (int i = 0; i < 64; ++i) {
      uint32_t f;
      int g;
      if (i < 16) {
        f = (b & c) | (~b & d);
        g = i;
      } else if (i < 32) {
        f = (d & b) | (~d & c);
        g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
      } else {
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
      }
      const uint32_t t = d;
      d = c;
      c = b;
      const uint32_t x = a + f + k[i] + w[g];
      b = b + ((x << r[i]) | (x >> (32 - r[i])));
      a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (uint32_t v : h)
    for (int i = 0; i < 4; ++i) {
      const unsigned byte = (v >> (8 * i)) & 0xFF;
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  return out;
}

// --- Documents as the wire carries them -------------------------------------------------

inline std::string XmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

inline std::string XmlUnescape(const std::string& text) {
  static const std::pair<const char*, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool decoded = false;
    for (const auto& [entity, c] : kEntities) {
      if (text.compare(i, std::char_traits<char>::length(entity), entity) == 0) {
        out += c;
        i += std::char_traits<char>::length(entity);
        decoded = true;
        break;
      }
    }
    if (!decoded) out += text[i++];
  }
  return out;
}

inline std::string VersionDescriptor(const std::string& exe_version, const std::string& main_version) {
  auto line = [](const std::string& name, const std::string& value) {
    return value.empty() ? "\t<" + name + "/>\r\n"
                         : "\t<" + name + ">" + XmlEscape(value) + "</" + name + ">\r\n";
  };
  return "<?xml version=\"1.0\"?>\r\n<ROOT>\r\n" + line("UPDATE_EXE_VERSION", exe_version) +
         line("CURRENT_VERSION", main_version) + "</ROOT>\r\n";
}

struct ExpectedFile {
  std::string name;  // wire form
  std::string md5;
  int64_t size = 0;
};

inline std::string RenderManifest(const std::string& exe_version, int64_t num_files,
                                  const std::string& date, const std::vector<ExpectedFile>& files,
                                  const std::vector<std::string>& dirs) {
  std::string doc = "<?xml version=\"1.0\"?>\r\n<UPDATE>\r\n\t<ZGLV>\r\n";
  doc += exe_version.empty() ? "\t\t<UPD_EXE_VERSION/>\r\n"
                             : "\t\t<UPD_EXE_VERSION>" + exe_version + "</UPD_EXE_VERSION>\r\n";
  doc += "\t\t<NUM_FILES>" + std::to_string(num_files) + "</NUM_FILES>\r\n";
  doc += "\t\t<DATE_GEN>" + date + "</DATE_GEN>\r\n\t</ZGLV>\r\n";
  if (files.empty()) {
    doc += "\t<FILELIST/>\r\n";
  } else {
    doc += "\t<FILELIST>\r\n";
    for (const ExpectedFile& f : files) {
      doc += "\t\t<FILE>\r\n\t\t\t<NAME>" + XmlEscape(f.name) + "</NAME>\r\n\t\t\t<MD5>" + f.md5 +
             "</MD5>\r\n\t\t\t<SIZE>" + std::to_string(f.size) + "</SIZE>\r\n\t\t</FILE>\r\n";
    }
    doc += "\t</FILELIST>\r\n";
  }
  if (dirs.empty()) {
    doc += "\t<DIRS/>\r\n";
  } else {
    doc += "\t<DIRS>\r\n";
    for (const std::string& d : dirs) doc += "\t\t<DIR>" + XmlEscape(d) + "</DIR>\r\n";
    doc += "\t</DIRS>\r\n";
  }
  return doc + "</UPDATE>\r\n";
}

// What a test reads back from a written manifest, line by line of the readable layout.
struct ParsedManifest {
  std::string num_files;
  std::string date;
  std::vector<std::string> names;  // FILE/NAME in order, unescaped
  std::vector<std::string> dirs;   // DIR in order, unescaped
};

inline ParsedManifest ParseManifest(const std::string& bytes) {
  ParsedManifest m;
  static const std::regex kLine(R"(^\t*<([A-Z_]+)>(.*)</([A-Z_]+)>\r$)");
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    const std::string line = bytes.substr(start, end - start);
    start = end + 1;
    std::smatch match;
    if (!std::regex_match(line, match, kLine) || match[1] != match[3]) continue;
    const std::string value = XmlUnescape(match[2]);
    if (match[1] == "NUM_FILES") m.num_files = value;
    if (match[1] == "DATE_GEN") m.date = value;
    if (match[1] == "NAME") m.names.push_back(value);
    if (match[1] == "DIR") m.dirs.push_back(value);
  }
  return m;
}

// Wire name -> path below `folder` on this system.
inline std::string OnDisk(const std::string& folder, std::string wire_name) {
  for (char& c : wire_name)
    if (c == '\\') c = '/';
  return folder + "/" + wire_name;
}

// Digest and size of every file below `folder`, by wire name, as the test reads them
// itself: taken before a run, it is what the program's listing saw.
inline std::map<std::string, ExpectedFile> Snapshot(const std::string& folder) {
  std::map<std::string, ExpectedFile> files;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    std::string name = fs::relative(it->path(), folder).string();
    for (char& c : name)
      if (c == '/') c = '\\';
    files[name] = {name, Md5Hex(ReadFile(it->path().string())), static_cast<int64_t>(it->file_size())};
  }
  return files;
}

// Every entry below `folder` (files and folders), as the program's listing would count it.
// Every entry below `folder`, with its bytes (folders: "<dir>") and modification time.
inline std::map<std::string, std::pair<std::string, fs::file_time_type>> TreeState(const std::string& folder) {
  std::map<std::string, std::pair<std::string, fs::file_time_type>> state;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const std::string p = it->path().string();
    state[p] = {it->is_regular_file() ? ReadFile(p) : std::string("<dir>"), it->last_write_time()};
  }
  return state;
}

// The names at the top of `folder`.
inline std::set<std::string> TopLevel(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

inline int64_t CountEntries(const std::string& folder) {
  int64_t n = 0;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) ++n;
  return n;
}

// Relative names (wire form, folders ending in "\") of everything below `folder`.
inline std::set<std::string> TreeNames(const std::string& folder, bool dirs) {
  std::set<std::string> names;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory() != dirs) continue;
    std::string rel = fs::relative(it->path(), folder).string();
    for (char& c : rel)
      if (c == '/') c = '\\';
    names.insert(dirs ? rel + "\\" : rel);
  }
  return names;
}

// A listing order is depth first when every folder comes before its subfolders, the files
// below one folder form one run, and sibling folders keep one order in both lists.
inline void ExpectDepthFirst(const std::vector<std::string>& names, const std::vector<std::string>& dirs) {
  std::map<std::string, size_t> dir_pos;
  for (size_t i = 0; i < dirs.size(); ++i) dir_pos[dirs[i]] = i;
  for (size_t i = 0; i < dirs.size(); ++i) {
    const std::string inner = dirs[i].substr(0, dirs[i].size() - 1);
    const size_t cut = inner.rfind('\\');
    if (cut == std::string::npos) continue;
    const auto parent = dir_pos.find(inner.substr(0, cut + 1));
    if (parent != dir_pos.end()) {
      EXPECT_LT(parent->second, i) << dirs[i] << " before its parent";
    }
  }
  // Every folder prefix that occurs among the files.
  std::set<std::string> prefixes;
  for (const std::string& n : names)
    for (size_t p = n.find('\\'); p != std::string::npos; p = n.find('\\', p + 1)) prefixes.insert(n.substr(0, p + 1));
  std::map<std::string, std::pair<size_t, size_t>> runs;  // prefix -> first, last file index
  for (const std::string& prefix : prefixes) {
    std::vector<size_t> at;
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i].rfind(prefix, 0) == 0) at.push_back(i);
    EXPECT_EQ(at.back() - at.front() + 1, at.size()) << "files below " << prefix << " are split";
    runs[prefix] = {at.front(), at.back()};
  }
  for (const auto& [a, run_a] : runs)
    for (const auto& [b, run_b] : runs) {
      if (!dir_pos.count(a) || !dir_pos.count(b) || a.rfind(b, 0) == 0 || b.rfind(a, 0) == 0) continue;
      if (dir_pos[a] < dir_pos[b]) {
        EXPECT_LT(run_a.second, run_b.first) << a << " and " << b;
      }
    }
}

// DATE_GEN: UTC, whole seconds, close to now.
inline void ExpectFreshUtcDate(const std::string& date) {
  ASSERT_TRUE(std::regex_match(date, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)"))) << date;
  std::tm tm{};
  tm.tm_year = std::stoi(date.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(date.substr(5, 2)) - 1;
  tm.tm_mday = std::stoi(date.substr(8, 2));
  tm.tm_hour = std::stoi(date.substr(11, 2));
  tm.tm_min = std::stoi(date.substr(14, 2));
  tm.tm_sec = std::stoi(date.substr(17, 2));
  const std::time_t written = timegm(&tm);
  const std::time_t now = std::time(nullptr);
  EXPECT_LE(std::abs(static_cast<long long>(now - written)), 300) << date << " is not now in UTC";
}

}  // namespace norv::test::proc
