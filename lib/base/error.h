#pragma once

#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace vantrel {

// A failure as a value. Errno is 0 when the system gave none. Code is the
// kind a caller tells failures apart by (a module's own enum, through its
// error category), empty when no caller needs to: callers compare kinds,
// never message texts, so the texts can stay exactly as users know them.
struct Error {
  std::string Message;
  int Errno = 0;
  std::error_code Code;
  bool operator==(const Error&) const = default;
};

// "<what>: <system text>" with the errno kept, e.g. "open /x: no such file or directory".
Error SystemError(std::string_view what, int err);

// The system's text for an errno, first letter in lower case.
std::string ErrnoText(int err);

// The category of one module's error kinds: its name and a text for each
// kind, the kind's value indexing texts from 1. Made once per module as a
// function-local static (never destroyed: threads may still compare kinds
// while the process exits). A kind's text is the one its error usually
// carries; the Error's own Message stays what callers show.
class KindCategory final : public std::error_category {
 public:
  // texts must outlive the category: a static array of literals.
  KindCategory(const char* name, std::span<const std::string_view> texts) : moduleName(name), texts(texts) {}
  const char* name() const noexcept override { return moduleName; }
  std::string message(int kind) const override;

 private:
  const char* moduleName;
  std::span<const std::string_view> texts;
};

}  // namespace vantrel
