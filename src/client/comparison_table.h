#pragma once
// The comparison table of a synchronisation run: one row per file entry of a manifest,
// with a hash index on NAME so that a lookup costs the same for 10 or 1,000,000 rows.
#include <cstdint>
#include <string>
#include <vector>

namespace norv {

enum Action : int32_t {
  kKeep = 0,         // local and remote: same NAME and MD5
  kReplace = 1,      // local: delete, the server's copy replaces it; remote: download
  kDeleteLocal = 2,  // local: the server no longer lists it
};

struct ComparisonRow {
  std::string NAME;
  std::string MD5;
  int64_t SIZE = 0;
  int32_t NUM_FOUND = 0;
  Action ACTION = kKeep;  // empty (read as 0) until a comparison pass sets it
};

class ComparisonTable {
 public:
  void Append(ComparisonRow row);
  // The first row whose NAME equals `name` exactly (letter case significant), or nullptr.
  // NAMEs are not to be changed through Rows() once appended.
  const ComparisonRow* Locate(const std::string& name) const;
  std::vector<ComparisonRow>& Rows() { return rows_; }
  const std::vector<ComparisonRow>& Rows() const { return rows_; }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  // Open addressing over row numbers: no second copy of the names.
  size_t Slot(const std::string& name) const;
  void Grow();

  std::vector<ComparisonRow> rows_;
  std::vector<uint32_t> slots_;  // a power of two in size, at most half full
};

// Both comparison passes: local rows get kKeep, kReplace or kDeleteLocal; remote rows get
// kKeep or kReplace.
void CompareTables(ComparisonTable& local, ComparisonTable& remote);

}  // namespace norv
