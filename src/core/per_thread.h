// One object per thread, made on its thread's first use and destroyed when
// that thread ends: what `thread_local T` gives, on both systems.
//
// On Windows the objects live in fiber-local storage, whose callback
// destroys them at thread end: mingw-w64's GCC keeps thread_local objects in
// emulated TLS, and those with a destructor corrupt the heap when their
// threads end.
//
// Thread safety: PerThread<T>() is safe from any thread; the object it gives
// belongs to the calling thread. T must be default-constructible.
#pragma once

#ifdef _WIN32
#include <cstdint>
#endif

namespace zentiq {

#ifdef _WIN32
namespace per_thread {
using Destroy = void (*)(void* object);
// A new slot of fiber-local storage. Aborts the process when the system has
// no slot left (it has a thousand and more; the program takes a few).
uint32_t NewSlot();
// The calling thread's object of `slot` (null before Set), and setting it
// once: `object` goes to `destroy` when the thread ends.
void* Get(uint32_t slot);
void Set(uint32_t slot, void* object, Destroy destroy);
}  // namespace per_thread
#endif

template <typename T>
T& PerThread() {
#ifdef _WIN32
  static const uint32_t slot = per_thread::NewSlot();
  void* object = per_thread::Get(slot);
  if (object == nullptr) {
    object = new T();
    per_thread::Set(slot, object, [](void* made) { delete static_cast<T*>(made); });
  }
  return *static_cast<T*>(object);
#else
  thread_local T object;
  return object;
#endif
}

}  // namespace zentiq
