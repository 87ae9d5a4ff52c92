#pragma once

// One holder for every C handle, named by its free function:
// CPtr<mnl_socket, mnl_socket_close>.

#include <memory>

namespace vantrel {

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* handle) const {
    Free(handle);
  }
};
template <class T, auto Free>
using CPtr = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace vantrel
