#pragma once

#include <string_view>

namespace vantrel {

// text without the spaces and tabs around it: the optional whitespace of
// HTTP header values and their list elements.
constexpr std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace vantrel
