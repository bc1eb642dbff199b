#pragma once
// Digests of many files on all cores: the result keeps the input order while the work is
// scheduled largest file first, so one big file does not finish alone at the end.
#include <functional>
#include <string>
#include <vector>

// Digest texts in the order of `paths`; "" for a file that cannot be read. `idle` runs on
// the calling thread about every 50 ms while the others work (the window's messages).
std::vector<std::string> HashFilesInParallel(const std::vector<std::string>& paths,
                                             const std::function<void()>& idle = {});
