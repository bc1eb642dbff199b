/*
 * Keeps manifest rows in a deque, their texts in blocks the table owns, and a hash index of row
 * numbers over the names. Append copies the texts into the store, finds the name's slot and adds
 * the row; Locate probes the same index. CompareTables looks up the rows of either table in the
 * other and writes their ACTION.
 */
#include "client/comparison_table.h"

#include <cstring>
#include <functional>
#include <ostream>
#include <stdexcept>

namespace norv {

std::ostream& operator<<(std::ostream& out, const TableText& text) { return out << text.view(); }

// Blocks that never move once filled, so that the rows' texts stay where they are while
// the table grows.
struct ComparisonTable::Store {
  static constexpr size_t kBlock = size_t{1} << 20;
  std::vector<std::unique_ptr<char[]>> blocks;
  char* free = nullptr;  // the rest of the current block
  size_t left = 0;

  char* Take(size_t n) {
    if (n > kBlock / 4) {  // a long text gets a block of its own
      blocks.push_back(std::unique_ptr<char[]>(new char[n]));
      return blocks.back().get();
    }
    // What is left of the old block is given up here; it is under 262,144 bytes, since longer
    // texts were served above.
    if (left < n) {
      blocks.push_back(std::unique_ptr<char[]>(new char[kBlock]));
      free = blocks.back().get();
      left = kBlock;
    }
    char* at = free;
    free += n;
    left -= n;
    return at;
  }
};

ComparisonTable::ComparisonTable() : store_(std::make_unique<Store>()) {}
ComparisonTable::~ComparisonTable() = default;
ComparisonTable::ComparisonTable(ComparisonTable&&) noexcept = default;
ComparisonTable& ComparisonTable::operator=(ComparisonTable&&) noexcept = default;

TableText ComparisonTable::Keep(std::string_view text) {
  if (text.size() >= UINT32_MAX) throw std::length_error("comparison table: text too long");
  if (!store_) store_ = std::make_unique<Store>();  // moved from
  char* at = store_->Take(text.size() + 1);
  std::memcpy(at, text.data(), text.size());
  at[text.size()] = '\0';
  return TableText(at, static_cast<uint32_t>(text.size()));
}

// Linear probing: returns the slot holding the name's row, or the empty one where it belongs.
// slots_ must not be empty, and the search ends because at least half of the slots are free.
size_t ComparisonTable::Slot(std::string_view name) const {
  const size_t mask = slots_.size() - 1;
  size_t i = std::hash<std::string_view>{}(name) & mask;
  while (slots_[i] != kEmpty && rows_[slots_[i]].NAME.view() != name) i = (i + 1) & mask;
  return i;
}

void ComparisonTable::Grow() {
  std::vector<uint32_t> old = std::move(slots_);
  slots_.assign(old.empty() ? 16 : old.size() * 2, kEmpty);
  for (uint32_t row : old)
    if (row != kEmpty) slots_[Slot(rows_[row].NAME.view())] = row;
}

void ComparisonTable::Append(std::string_view name, std::string_view md5, int64_t size) {
  if (rows_.size() >= kEmpty) throw std::length_error("comparison table full");
  // With 16 slots the ninth row gives 18 > 16 and doubles them. This comes before Slot, as growing
  // moves the entries.
  if ((rows_.size() + 1) * 2 > slots_.size()) Grow();
  ComparisonRow row;
  row.NAME = Keep(name);
  row.MD5 = Keep(md5);
  row.SIZE = size;
  const size_t slot = Slot(name);
  if (slots_[slot] == kEmpty) slots_[slot] = static_cast<uint32_t>(rows_.size());  // the first row of a name is the one found
  rows_.push_back(row);
}

const ComparisonRow* ComparisonTable::Locate(std::string_view name) const {
  if (slots_.empty()) return nullptr;
  const uint32_t row = slots_[Slot(name)];
  return row == kEmpty ? nullptr : &rows_[row];
}

void CompareTables(ComparisonTable& local, ComparisonTable& remote) {
  for (ComparisonRow& row : local.Rows()) {
    const ComparisonRow* other = remote.Locate(row.NAME.view());
    row.ACTION = !other ? kDeleteLocal : other->MD5 != row.MD5 ? kReplace : kKeep;
  }
  for (ComparisonRow& row : remote.Rows()) {
    const ComparisonRow* other = local.Locate(row.NAME.view());
    // A name missing locally also gets kReplace, which for a remote row means download.
    row.ACTION = other && other->MD5 == row.MD5 ? kKeep : kReplace;
  }
}

}  // namespace norv
