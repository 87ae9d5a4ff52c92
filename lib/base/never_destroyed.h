#pragma once

#include <new>
#include <utility>

namespace vantrel {

// Holds a process-wide object whose destructor never runs: threads that are
// still at work while the process exits (a scrape, a log line) must never
// see it torn down. Use it as a function-local static, built on first use.
template <typename T>
class NeverDestroyed {
 public:
  template <typename... Args>
  explicit NeverDestroyed(Args&&... args) {
    ::new (static_cast<void*>(&holder.value)) T(std::forward<Args>(args)...);
  }
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;
  ~NeverDestroyed() = default;

  T& operator*() { return holder.value; }
  T* operator->() { return &holder.value; }

 private:
  // A union member is neither built nor destroyed by the union itself.
  union Holder {
    Holder() {}
    ~Holder() {}
    T value;
  } holder;
};

}  // namespace vantrel
