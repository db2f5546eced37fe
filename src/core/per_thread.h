// One object per thread, made on its thread's first use and destroyed when
// that thread ends: what `thread_local T` gives, on both systems.
//
// The objects live in a per-thread table of the system's file: on POSIX a
// thread_local table; on Windows fiber-local storage, whose callback
// destroys them at thread end, because mingw-w64's GCC keeps thread_local
// objects in emulated TLS, and those with a destructor corrupt the heap
// when their threads end.
//
// Thread safety: PerThread<T>() is safe from any thread; the object it gives
// belongs to the calling thread. T must be default-constructible.
#pragma once

#include <cstddef>

namespace zentiq {

namespace per_thread {
using Destroy = void (*)(void* object);
// A new slot. Aborts the process when the system has no slot left (it has
// a thousand and more; the program takes a few).
size_t NewSlot();
// The calling thread's object of `slot` (null before Set), and setting it
// once: `object` goes to `destroy` when the thread ends.
void* Get(size_t slot);
void Set(size_t slot, void* object, Destroy destroy);
}  // namespace per_thread

template <typename T>
T& PerThread() {
  static const size_t slot = per_thread::NewSlot();
  void* object = per_thread::Get(slot);
  if (object == nullptr) {
    object = new T();
    per_thread::Set(slot, object, [](void* made) { delete static_cast<T*>(made); });
  }
  return *static_cast<T*>(object);
}

}  // namespace zentiq
