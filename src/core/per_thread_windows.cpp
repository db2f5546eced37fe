// Fiber-local storage behind PerThread<T> on Windows. Each slot's value is
// an entry that names its destroy function, so one callback serves them all.
#include "core/per_thread.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace zentiq::per_thread {
namespace {

struct Entry {
  Destroy destroy;
  void* object;
};

void WINAPI Release(void* value) {
  if (value == nullptr) return;
  Entry* entry = static_cast<Entry*>(value);
  entry->destroy(entry->object);
  delete entry;
}

}  // namespace

size_t NewSlot() {
  const DWORD slot = FlsAlloc(&Release);
  if (slot == FLS_OUT_OF_INDEXES) {
    std::fputs("fatal: no fiber-local storage slot left\n", stderr);
    std::abort();
  }
  return slot;
}

void* Get(size_t slot) {
  Entry* entry = static_cast<Entry*>(FlsGetValue(static_cast<DWORD>(slot)));
  return entry != nullptr ? entry->object : nullptr;
}

void Set(size_t slot, void* object, Destroy destroy) {
  FlsSetValue(static_cast<DWORD>(slot), new Entry{destroy, object});
}

}  // namespace zentiq::per_thread
