#pragma once

// The node graph of one YAML document, composed from libyaml's events.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace vantrel::yaml {

// Nesting deeper than this is refused, in the composer and in the decoder,
// so hostile input cannot exhaust the stack.
inline constexpr int kMaxDepth = 10000;
// A configuration file has hundreds of nodes; the cap keeps a hostile one
// from costing more than about 60 MiB.
inline constexpr std::size_t kMaxNodes = 500'000;

inline constexpr std::string_view kLongTagPrefix = "tag:yaml.org,2002:";
inline constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
inline constexpr std::string_view kSeqTag = "tag:yaml.org,2002:seq";
inline constexpr std::string_view kMapTag = "tag:yaml.org,2002:map";

enum class NodeKind : std::uint8_t { Scalar, Sequence, Mapping, Alias };

struct Node {
  NodeKind Kind = NodeKind::Scalar;
  // A scalar written plain and untagged: only these are resolved to numbers,
  // booleans and null.
  bool Plain = false;
  int Line = 0;                       // 1-based
  std::string Tag;                    // explicit tag in long form; empty when none
  std::string Value;                  // scalar text; the anchor name for an alias
  std::vector<const Node*> Children;  // items; a mapping alternates key, value
  const Node* Target = nullptr;       // what an alias names
};

// One composed document. Nodes live in one arena, so no destructor recurses.
class Document {
 public:
  Document() = default;
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  const Node& Root() const { return *root; }
  std::size_t Size() const { return nodes.size(); }
  // Bytes of scalar text held, keys included.
  std::size_t TextBytes() const { return textBytes; }

 private:
  friend class Composer;
  std::deque<Node> nodes;
  std::size_t textBytes = 0;
  const Node* root = nullptr;
};

// Fills the span and returns how many bytes it wrote, 0 at the end of input.
using Reader = std::function<std::expected<std::size_t, Error>(std::span<char>)>;

// Composes the first document of the text; whatever follows it is not read.
// nullopt when the text holds no document (empty, or comments only).
std::expected<std::optional<Document>, Error> ComposeFirst(std::string_view text);

// The same, pulling bytes from the reader only until the first document ends.
// A reader failure comes back as "yaml: input error: <its message>".
std::expected<std::optional<Document>, Error> ComposeFirst(const Reader& reader);

// "tag:yaml.org,2002:int" → "!!int"; other tags unchanged.
std::string ShortTag(std::string_view tag);

}  // namespace vantrel::yaml
