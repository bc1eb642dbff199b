/*
 * Checks how comparing a local with a remote table of names and digests marks the rows of both.
 * Table builds each input in the order given, norv::CompareTables then sets ACTION on the rows in
 * place, and Actions flattens a table into one string, so a single expectation covers order, names
 * and numbers. In the results 0 stands for a row equal on both sides, 1 for a file to fetch or
 * replace, and 2 for a local name the remote table lacks.
 */
#include "client/comparison_table.h"

#include <gtest/gtest.h>

namespace {

using norv::ComparisonRow;
using norv::ComparisonTable;

ComparisonTable Table(std::initializer_list<std::pair<const char*, const char*>> rows) {
  ComparisonTable t;
  for (auto [name, md5] : rows) t.Append(name, md5);
  return t;
}

std::string Actions(const ComparisonTable& t) {
  std::string s;
  for (const auto& r : t.Rows()) s += r.NAME + "=" + std::to_string(r.ACTION) + " ";
  return s;
}

TEST(ComparisonTable, KeepsReplacesDeletesAndDownloadsByNameAndDigest) {
  ComparisonTable local = Table({{"a.dll", "D1"}, {"b.txt", "D2"}, {"old.ini", "D3"}});
  ComparisonTable remote = Table({{"a.dll", "D1"}, {"b.txt", "D4"}, {"data\\c.dat", "D5"}});
  norv::CompareTables(local, remote);
  EXPECT_EQ(Actions(local), "a.dll=0 b.txt=1 old.ini=2 ");
  EXPECT_EQ(Actions(remote), "a.dll=0 b.txt=1 data\\c.dat=1 ");
}

TEST(ComparisonTable, NamesAreMatchedWholeAndWithLetterCase) {
  ComparisonTable local = Table({{"Readme.txt", "D1"}, {"a.dll", "D2"}});
  ComparisonTable remote = Table({{"readme.txt", "D1"}, {"a.dl", "D2"}});
  norv::CompareTables(local, remote);
  EXPECT_EQ(Actions(local), "Readme.txt=2 a.dll=2 ");
  EXPECT_EQ(Actions(remote), "readme.txt=1 a.dl=1 ");
}

TEST(ComparisonTable, EmptyServerListDeletesEverythingAndDownloadsNothing) {
  ComparisonTable local = Table({{"a", "1"}, {"b", "2"}});
  ComparisonTable remote;
  norv::CompareTables(local, remote);
  EXPECT_EQ(Actions(local), "a=2 b=2 ");
}

TEST(ComparisonTable, LocateFindsTheFirstRowOfANameAmong100000) {
  ComparisonTable t;
  for (int i = 0; i < 100000; ++i) t.Append("f" + std::to_string(i), "M" + std::to_string(i));
  // The duplicate comes after 100000 other rows, so a lookup in which later rows win would return
  // "second" instead of "M5".
  t.Append("f5", "second");
  ASSERT_NE(t.Locate("f99999"), nullptr);
  EXPECT_EQ(t.Locate("f99999")->MD5, "M99999");
  EXPECT_EQ(t.Locate("f5")->MD5, "M5");
  EXPECT_EQ(t.Locate("F5"), nullptr);
}

}  // namespace
