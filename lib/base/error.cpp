/*
 * Builds the system error texts that callers show and looks up the text of a module's error kind.
 */
#include "lib/base/error.h"

#include <cctype>
#include <cstring>

#include <fmt/format.h>

namespace vantrel {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  // A second capital marks an acronym, which keeps its case: "No such file" is lowered, a text
  // starting with "RPC" is not.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error SystemError(std::string_view what, int err) {
  return Error{fmt::format("{}: {}", what, ErrnoText(err)), err};
}

std::string KindCategory::message(int kind) const {
  // Kinds count from 1, so kind 1 reads texts[0]; zero, negative and too large values get the
  // fallback text.
  if (kind < 1 || static_cast<std::size_t>(kind) > texts.size()) {
    return fmt::format("{}: unknown kind {}", moduleName, kind);
  }
  return std::string(texts[static_cast<std::size_t>(kind) - 1]);
}

}  // namespace vantrel
