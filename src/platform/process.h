#pragma once
#include <functional>
#include <string>
#include <vector>

namespace norv::platform {

// Command-line arguments after the program's path, as UTF-8.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Starts a program (Windows: ShellExecuteW "open"; POSIX: spawned, scripts ending in .sh
// through /bin/sh) with `workdir` as its working directory. Detached. False when it surely
// did not start (no such program, not runnable); true when it was handed to the system.
bool StartProgram(const std::string& path, const std::vector<std::string>& args,
                  const std::string& workdir);

// Ends the process at once with `code`, after flushing stdout and stderr and calling the
// exit hook, if one is set (the run log records the outcome there).
[[noreturn]] void ExitProcessNow(int code);
// One hook for the whole process; an empty function removes it.
void SetExitHook(std::function<void(int code)> hook);

void SleepMilliseconds(int ms);

// Gives memory that was freed back to the system where the allocator keeps it (glibc keeps
// the arenas of finished threads), so that a large passing allocation does not stay in the
// process's footprint.
void ReleaseFreedMemory();

// Makes every thread allocate from one shared heap (glibc gives threads heaps of their own,
// each keeping its own freed memory: a run whose listing, lists and downloads happen on
// different threads would hold the free space of each at once). Called first thing.
void ShareOneHeap();

}  // namespace norv::platform
