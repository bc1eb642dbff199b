#pragma once
// Digests of many files on all cores: the result keeps the input order while the work is
// scheduled largest file first, so one big file does not finish alone at the end.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Digest texts in the order of `paths`; "" for a file that cannot be read. `idle` runs on
// the calling thread about every 50 ms while the others work (the window's messages).
// `sizes`, when given, receives FileSizeOf of each of `size_names` (same length as
// `paths`), taken on the worker threads; they also order the work.
std::vector<std::string> HashFilesInParallel(const std::vector<std::string>& paths,
                                             const std::function<void()>& idle = {},
                                             const std::vector<std::string>* size_names = nullptr,
                                             std::vector<int64_t>* sizes = nullptr);
