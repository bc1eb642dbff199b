#include "client/comparison_table.h"

#include <functional>
#include <stdexcept>

namespace norv {

size_t ComparisonTable::Slot(const std::string& name) const {
  const size_t mask = slots_.size() - 1;
  size_t i = std::hash<std::string>{}(name) & mask;
  while (slots_[i] != kEmpty && rows_[slots_[i]].NAME != name) i = (i + 1) & mask;
  return i;
}

void ComparisonTable::Grow() {
  std::vector<uint32_t> old = std::move(slots_);
  slots_.assign(old.empty() ? 16 : old.size() * 2, kEmpty);
  for (uint32_t row : old)
    if (row != kEmpty) slots_[Slot(rows_[row].NAME)] = row;
}

void ComparisonTable::Append(ComparisonRow row) {
  if (rows_.size() >= kEmpty) throw std::length_error("comparison table full");
  if ((rows_.size() + 1) * 2 > slots_.size()) Grow();
  const size_t slot = Slot(row.NAME);
  if (slots_[slot] == kEmpty) slots_[slot] = static_cast<uint32_t>(rows_.size());  // the first row of a name is the one found
  rows_.push_back(std::move(row));
}

const ComparisonRow* ComparisonTable::Locate(const std::string& name) const {
  if (slots_.empty()) return nullptr;
  const uint32_t row = slots_[Slot(name)];
  return row == kEmpty ? nullptr : &rows_[row];
}

void CompareTables(ComparisonTable& local, ComparisonTable& remote) {
  for (ComparisonRow& row : local.Rows()) {
    const ComparisonRow* other = remote.Locate(row.NAME);
    row.ACTION = !other ? kDeleteLocal : other->MD5 != row.MD5 ? kReplace : kKeep;
  }
  for (ComparisonRow& row : remote.Rows()) {
    const ComparisonRow* other = local.Locate(row.NAME);
    row.ACTION = other && other->MD5 == row.MD5 ? kKeep : kReplace;
  }
}

}  // namespace norv
