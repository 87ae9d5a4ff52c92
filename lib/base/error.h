#pragma once

#include <string>
#include <string_view>

namespace vantrel {

// A failure as a value. Errno is 0 when the system gave none.
struct Error {
  std::string Message;
  int Errno = 0;
  bool operator==(const Error&) const = default;
};

// "<what>: <system text>" with the errno kept, e.g. "open /x: no such file or directory".
Error SystemError(std::string_view what, int err);

// The system's text for an errno, first letter in lower case.
std::string ErrnoText(int err);

}  // namespace vantrel
