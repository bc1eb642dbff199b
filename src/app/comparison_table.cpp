/*
 * Pairs local and remote rows by NAME and sets each row's ACTION from their MD5 values.
 */
#include "app/comparison_table.h"

namespace norv {

void ComparisonTable::Append(ComparisonRow row) {
  // Must precede the move below, which may empty row.NAME; size() is the position the row will
  // get.
  index_.try_emplace(row.NAME, rows_.size());  // the first row of a name is the one found
  rows_.push_back(std::move(row));
}

const ComparisonRow* ComparisonTable::Locate(const std::string& name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &rows_[it->second];
}

void CompareTables(ComparisonTable& local, ComparisonTable& remote) {
  for (ComparisonRow& row : local.Rows()) {
    const ComparisonRow* other = remote.Locate(row.NAME);
    row.ACTION = !other ? kDeleteLocal : other->MD5 != row.MD5 ? kReplace : kKeep;
  }
  for (ComparisonRow& row : remote.Rows()) {
    const ComparisonRow* other = local.Locate(row.NAME);
    // A file missing locally and one with another MD5 both get kReplace.
    row.ACTION = other && other->MD5 == row.MD5 ? kKeep : kReplace;
  }
}

}  // namespace norv
