#pragma once
// The comparison table of a synchronisation run: one row per file entry of a manifest,
// with a hash index on NAME so that a lookup costs the same for 10 or 1,000,000 rows. A
// server's list may hold a million entries: the rows are small and fixed in size, and the
// names and digests they hold lie in one store of large blocks owned by the table.
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace norv {

enum Action : int32_t {
  kKeep = 0,         // local and remote: same NAME and MD5
  kReplace = 1,      // local: delete, the server's copy replaces it; remote: download
  kDeleteLocal = 2,  // local: the server no longer lists it
};

// Text held in a table's store (a row's NAME or MD5), ended by a NUL. It converts to
// std::string where a function wants one; it stays valid as long as its table.
class TableText {
 public:
  TableText() = default;
  std::string_view view() const { return {data_, size_}; }
  const char* c_str() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  operator std::string() const { return std::string(data_, size_); }
  operator std::string_view() const { return view(); }

  friend bool operator==(const TableText& a, const TableText& b) { return a.view() == b.view(); }
  friend bool operator==(const TableText& a, std::string_view b) { return a.view() == b; }
  friend std::string operator+(const std::string& a, const TableText& b) { return a + std::string(b); }
  friend std::string operator+(const char* a, const TableText& b) { return a + std::string(b); }
  friend std::string operator+(const TableText& a, const std::string& b) { return std::string(a) + b; }
  friend std::string operator+(const TableText& a, const char* b) { return std::string(a) + b; }

 private:
  friend class ComparisonTable;
  TableText(const char* data, uint32_t size) : data_(data), size_(size) {}
  const char* data_ = "";
  uint32_t size_ = 0;
};
std::ostream& operator<<(std::ostream& out, const TableText& text);

struct ComparisonRow {
  TableText NAME;
  TableText MD5;
  int64_t SIZE = 0;
  int32_t NUM_FOUND = 0;
  Action ACTION = kKeep;  // empty (read as 0) until a comparison pass sets it
};

class ComparisonTable {
 public:
  ComparisonTable();
  ~ComparisonTable();
  ComparisonTable(ComparisonTable&&) noexcept;
  ComparisonTable& operator=(ComparisonTable&&) noexcept;

  // A row of that name, digest and size, with the action kKeep.
  void Append(std::string_view name, std::string_view md5, int64_t size = 0);
  // The first row whose NAME equals `name` exactly (letter case significant), or nullptr.
  const ComparisonRow* Locate(std::string_view name) const;
  // In blocks: a growing table never holds two copies of its rows, and a row stays where it is.
  std::deque<ComparisonRow>& Rows() { return rows_; }
  const std::deque<ComparisonRow>& Rows() const { return rows_; }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  TableText Keep(std::string_view text);
  // Open addressing over row numbers: no second copy of the names.
  size_t Slot(std::string_view name) const;
  void Grow();

  std::deque<ComparisonRow> rows_;
  std::vector<uint32_t> slots_;  // a power of two in size, at most half full
  struct Store;
  std::unique_ptr<Store> store_;
};

// Both comparison passes: local rows get kKeep, kReplace or kDeleteLocal; remote rows get
// kKeep or kReplace.
void CompareTables(ComparisonTable& local, ComparisonTable& remote);

}  // namespace norv
