// NoDestructor<T>: a process-lifetime object. It constructs T in place, in
// storage of its own, when it is constructed (a function-local static: on
// first use, once, however many threads arrive at the same time; a
// namespace-scope one: at static initialisation) and never destroys it. A
// process that exits while detached threads still run therefore never runs
// T's destructor under them: they may use the object until the very end.
// What T holds is never released, on purpose; use it only for objects that
// live as long as the process.
//
//   Registry& registry() {
//     static NoDestructor<Registry> r;
//     return *r;
//   }
//
// Thread safety: that of T; construction is the language's (a static is
// initialised once).
#pragma once

#include <new>
#include <utility>

namespace hg {

template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  // T's destructor is never run: the object outlives every caller.
  ~NoDestructor() = default;

  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }
  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace hg
