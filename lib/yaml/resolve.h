#pragma once

// YAML 1.1 resolution of scalars: what a plain scalar's text means.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace vantrel::yaml {

enum class ScalarKind { Null, Bool, Int, Float, Str, Timestamp, Merge, Other };

struct Scalar {
  ScalarKind Kind = ScalarKind::Str;
  std::string Tag;  // long form, e.g. "tag:yaml.org,2002:int"
  bool Bool = false;
  std::int64_t Int = 0;
  bool IntFits = true;  // false: a well-formed integer beyond the signed 64-bit range
  double Float = 0;
};

// A plain untagged scalar is read by its form; a quoted one is text; one with
// an explicit core tag must have that tag's form ("!!int abc" is an error),
// and one with any other tag is kept as text under that tag.
std::expected<Scalar, Error> Resolve(std::string_view text, std::string_view tag, bool plain);

}  // namespace vantrel::yaml
