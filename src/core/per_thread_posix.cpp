// The per-thread table of PerThread<T> on POSIX systems: thread_local, whose
// destructor at thread end destroys the thread's objects.
#include "core/per_thread.h"

#include <atomic>
#include <vector>

namespace zentiq::per_thread {
namespace {

struct Entry {
  Destroy destroy = nullptr;
  void* object = nullptr;
};

struct Table {
  ~Table() {
    for (Entry& entry : entries) {
      if (entry.object != nullptr) entry.destroy(entry.object);
    }
  }
  std::vector<Entry> entries;
};

thread_local Table table;
std::atomic<size_t> slots{0};

}  // namespace

size_t NewSlot() { return slots.fetch_add(1); }

void* Get(size_t slot) { return slot < table.entries.size() ? table.entries[slot].object : nullptr; }

void Set(size_t slot, void* object, Destroy destroy) {
  if (table.entries.size() <= slot) table.entries.resize(slot + 1);
  table.entries[slot] = Entry{destroy, object};
}

}  // namespace zentiq::per_thread
