/*
 * Builds a node graph from the first YAML document of a text or of a reader, using libyaml's event
 * parser. Both ComposeFirst overloads set up a parser and let a Composer pull events until the
 * document ends; the reader overload also records what was read, so that errors can be placed on a
 * line. Nodes are owned by the Document and point at each other, so their addresses must stay put
 * while it grows and when it is moved out. Limits on depth and node count are checked as nodes
 * arrive, which stops a hostile or broken input early.
 */
#include <yaml.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "lib/base/c_ptr.h"
#include "lib/yaml/node.h"

namespace vantrel::yaml {
namespace {

// Held on the stack, freed through the guard once initialised.
using ParserGuard = CPtr<yaml_parser_t, yaml_parser_delete>;
using EventGuard = CPtr<yaml_event_t, yaml_event_delete>;

// What the parser has read so far, to place reader errors on a line, and the
// reader's own failure, which libyaml only knows as "input error".
struct Input {
  const Reader* reader = nullptr;
  // Grows with the whole input read so far, as parserError counts lines from its beginning.
  std::string seen;
  std::optional<Error> failure;
};

// The callback libyaml calls for more input: 1 means success, and success with zero bytes means
// the end of the input. The size is capped at the buffer's, whatever the reader reports.
int readHandler(void* data, unsigned char* buffer, std::size_t size, std::size_t* sizeRead) {
  auto* input = static_cast<Input*>(data);
  auto got = (*input->reader)(std::span<char>(reinterpret_cast<char*>(buffer), size));
  if (!got) {
    input->failure = got.error();
    return 0;
  }
  *sizeRead = std::min(*got, size);
  input->seen.append(reinterpret_cast<const char*>(buffer), *sizeRead);
  return 1;
}

Error parserError(const yaml_parser_t& parser, std::string_view seen, const Input* input) {
  // Comes first because libyaml reports a failed read as a reader error of its own, which would
  // hide the real message.
  if (input && input->failure) return Error{"yaml: input error: " + input->failure->Message};
  if (parser.error == YAML_MEMORY_ERROR) return Error{"yaml: out of memory"};
  std::string problem = parser.problem ? parser.problem : "unknown problem parsing YAML content";
  if (parser.error == YAML_READER_ERROR) {
    // Reader errors carry a byte offset only; count the lines before it
    // when the input is UTF-8 and the offset is a byte offset into it.
    if (parser.encoding == YAML_UTF8_ENCODING && parser.problem_offset <= seen.size()) {
      auto before = seen.substr(0, parser.problem_offset);
      auto line = 1 + std::count(before.begin(), before.end(), '\n');
      return Error{fmt::format("yaml: line {}: {}", line, problem)};
    }
    return Error{"yaml: " + problem};
  }
  return Error{fmt::format("yaml: line {}: {}", parser.problem_mark.line + 1, problem)};
}

}  // namespace

// Builds the node graph from the events of the first document. Iterative,
// with the open collections on an explicit stack.
class Composer {
 public:
  explicit Composer(yaml_parser_t& parser) : parser(parser) {}

  // Returns nullopt when the stream ends without a document. A Composer serves one run only, since
  // the finished document is moved out of it.
  std::expected<std::optional<Document>, Error> Run(std::string_view text, const Input* input) {
    for (;;) {
      yaml_event_t e;
      if (!yaml_parser_parse(&parser, &e)) {
        return std::unexpected(parserError(parser, input ? input->seen : text, input));
      }
      // Frees the event at the end of each round and on every return, so strings from it must be
      // copied before then.
      const EventGuard guard(&e);
      int line = static_cast<int>(e.start_mark.line) + 1;
      switch (e.type) {
        case YAML_STREAM_END_EVENT: return std::nullopt;
        case YAML_DOCUMENT_END_EVENT:
          // Stop here: later documents are never read, not even parsed.
          return std::move(doc);
        case YAML_ALIAS_EVENT: {
          std::string name = str(e.data.alias.anchor);
          // Refusing an alias inside its own anchor keeps the graph free of cycles, so a walk over
          // it ends. The count covers reused names: in "&x [&x [1], *x]" it goes 1, 2, then 1
          // after the inner list closes, so *x is still refused although an x is complete.
          if (auto it = openAnchors.find(name); it != openAnchors.end() && it->second > 0) {
            return std::unexpected(
                Error{fmt::format("yaml: anchor '{}' value contains itself", name)});
          }
          // Finds the latest complete node with that anchor. If the name is defined again later,
          // aliases already built keep their older target.
          auto target = anchors.find(name);
          if (target == anchors.end()) {
            return std::unexpected(
                Error{fmt::format("yaml: unknown anchor '{}' referenced", name)});
          }
          auto node = add(NodeKind::Alias, line);
          if (!node) return std::unexpected(node.error());
          (*node)->Value = std::move(name);
          (*node)->Target = target->second;
          break;
        }
        case YAML_SCALAR_EVENT: {
          auto node = add(NodeKind::Scalar, line);
          if (!node) return std::unexpected(node.error());
          Node& n = **node;
          n.Value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
          // Each scalar's text is counted once; an alias to it adds nothing.
          doc.textBytes += n.Value.size();
          std::string tag = str(e.data.scalar.tag);
          // "!" is the non-specific tag: a scalar carrying it is text.
          if (tag == "!") tag = kStrTag;
          // True only for an unquoted scalar without a tag: 12 is plain, "12" and !!str 12 are
          // not.
          n.Plain = e.data.scalar.plain_implicit && tag.empty();
          n.Tag = std::move(tag);
          // A scalar cannot contain itself, so its anchor is usable at once, unlike a
          // collection's.
          if (e.data.scalar.anchor) anchors[str(e.data.scalar.anchor)] = &n;
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          bool seq = e.type == YAML_SEQUENCE_START_EVENT;
          auto node = add(seq ? NodeKind::Sequence : NodeKind::Mapping, line);
          if (!node) return std::unexpected(node.error());
          std::string tag = str(seq ? e.data.sequence_start.tag : e.data.mapping_start.tag);
          if (tag != "!") (*node)->Tag = std::move(tag);
          std::string anchor =
              str(seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor);
          if (!anchor.empty()) ++openAnchors[anchor];
          // Pushed after add(), which hangs the node under the collection still on top; pushing
          // first would make the node its own child. The anchor is moved here, so the count above
          // has to come before.
          open.push_back({*node, std::move(anchor)});
          if (open.size() > static_cast<std::size_t>(kMaxDepth)) {
            return std::unexpected(Error{fmt::format("yaml: exceeded max depth of {}", kMaxDepth)});
          }
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          // An anchor names its node once the node is complete.
          Open done = std::move(open.back());
          open.pop_back();
          if (!done.anchor.empty()) {
            --openAnchors[done.anchor];
            anchors[done.anchor] = done.node;
          }
          break;
        }
        // The start events of the stream and the document carry no node.
        default: break;
      }
    }
  }

 private:
  struct Open {
    Node* node;
    std::string anchor;
  };

  static std::string str(const yaml_char_t* s) {
    return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
  }

  // Appends a node to the innermost open collection, or makes it the root when none is open.
  // Mapping keys and values both come through here, which is why Children alternates between them.
  // Aliases count towards the limit as one node each, however large their target.
  std::expected<Node*, Error> add(NodeKind kind, int line) {
    if (doc.nodes.size() >= kMaxNodes) {
      return std::unexpected(
          Error{fmt::format("yaml: document has more than {} nodes", kMaxNodes)});
    }
    Node& n = doc.nodes.emplace_back();
    n.Kind = kind;
    n.Line = line;
    if (open.empty()) {
      doc.root = &n;
    } else {
      open.back().node->Children.push_back(&n);
    }
    return &n;
  }

  yaml_parser_t& parser;
  Document doc;
  std::unordered_map<std::string, const Node*> anchors;
  std::unordered_map<std::string, int> openAnchors;  // anchors of unfinished collections
  std::vector<Open> open;
};

// The parser reads text in place, so text must stay valid during the call; the returned Document
// holds its own copies.
std::expected<std::optional<Document>, Error> ComposeFirst(std::string_view text) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return std::unexpected(Error{"yaml: out of memory"});
  const ParserGuard guard(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return Composer(parser).Run(text, nullptr);
}

std::expected<std::optional<Document>, Error> ComposeFirst(const Reader& reader) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return std::unexpected(Error{"yaml: out of memory"});
  const ParserGuard guard(&parser);
  Input input{.reader = &reader};
  yaml_parser_set_input(&parser, readHandler, &input);
  return Composer(parser).Run({}, &input);
}

// With the long prefix in front, "int" becomes "!!int"; any other tag is returned unchanged.
std::string ShortTag(std::string_view tag) {
  if (tag.starts_with(kLongTagPrefix)) return "!!" + std::string(tag.substr(kLongTagPrefix.size()));
  return std::string(tag);
}

}  // namespace vantrel::yaml
