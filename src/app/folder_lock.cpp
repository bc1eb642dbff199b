/*
 * Holds one file lock per process for the program folder and counts its users. The first
 * FolderLock takes the lock and writes into it who holds it; later ones only raise the count, and
 * the destructor of the last one releases it. The mutex in Held covers the count and the lock
 * together, so that threads see them in step. Another holder makes the constructor throw
 * FolderBusy, which TryTake turns into null and a text for the user.
 */
#include "app/folder_lock.h"

#include <ctime>
#include <memory>
#include <mutex>

#include "common/manifest_names.h"
#include "platform/file_lock.h"
#include "platform/temp_file.h"

namespace norv {
namespace {

struct Held {
  std::mutex mutex;
  int count = 0;
  std::unique_ptr<platform::FileLock> lock;
};

Held& ThisProcess() {
  static Held held;
  return held;
}

std::string Now() {
  const std::time_t now = std::time(nullptr);
  // Stays empty when localtime fails; BusyText then leaves the time out.
  char text[32] = "";
  if (const std::tm* local = std::localtime(&now)) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", local);
  return text;
}

// "<operation>\t<since>\t<process>" as the holder wrote it, for the user.
std::string BusyText(const std::string& folder, const std::string& holder) {
  std::string operation = holder, since, process;
  if (const size_t tab = holder.find('\t'); tab != std::string::npos) {
    operation = holder.substr(0, tab);
    const size_t tab2 = holder.find('\t', tab + 1);
    // For "A\tB\tC" the tabs are at 1 and 3, so this takes 3 - 1 - 1 = 1 character, "B".
    since = holder.substr(tab + 1, tab2 == std::string::npos ? std::string::npos : tab2 - tab - 1);
    if (tab2 != std::string::npos) process = holder.substr(tab2 + 1);
  }
  std::string text = "с папкой программы " + folder + " уже работает другой запуск UpdateNorv";
  if (!operation.empty()) text += " (" + operation;
  if (!operation.empty() && !since.empty()) text += ", начато " + since;
  if (!operation.empty() && !process.empty()) text += ", процесс " + process;
  if (!operation.empty()) text += ")";
  return text + "; этот запуск ничего в ней не изменил";
}

}  // namespace

FolderLock::FolderLock(const std::string& folder, const std::string& operation) {
  Held& held = ThisProcess();
  std::lock_guard<std::mutex> guard(held.mutex);
  if (held.count == 0) {
    std::string holder;
    held.lock = platform::FileLock::TryTake(folder + kFolderLockName, holder);
    // Thrown before the count rises, so a later attempt tries the lock again; no destructor runs
    // for this object.
    if (!held.lock) throw FolderBusy(BusyText(folder, holder));
    held.lock->Describe(operation + "\t" + Now() + "\t" + std::to_string(platform::CurrentProcessId()) + "\n");
  }
  ++held.count;
}

std::unique_ptr<FolderLock> FolderLock::TryTake(const std::string& folder, const std::string& operation,
                                                std::string& busy) {
  try {
    return std::make_unique<FolderLock>(folder, operation);
  } catch (const FolderBusy& e) {
    busy = e.what();
    return nullptr;
  }
}

FolderLock::~FolderLock() {
  Held& held = ThisProcess();
  std::lock_guard<std::mutex> guard(held.mutex);
  if (--held.count == 0) held.lock.reset();
}

}  // namespace norv
