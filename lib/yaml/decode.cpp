#include "lib/yaml/decode.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "lib/base/duration.h"
#include "lib/base/never_destroyed.h"
#include "lib/yaml/resolve.h"

namespace vantrel::yaml::detail {
namespace {

constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";

// Aliases share nodes, and a document whose decoding is mostly alias
// expansion is an attack ("billion laughs"): what decoding may reach through
// aliases is bounded by a multiple of the document's own size. Merge keys
// copy the merged mapping's pairs into every mapping that merges it, so a
// chain of merges costs the square of its length without a single alias:
// every pair a merge carries counts against the same budget. A step is one
// node or pair, plus one for every kBytesPerStep of text it brings, so a
// long scalar or key repeated through aliases costs what copying it costs.
constexpr std::uint64_t kAliasBudgetBase = 100'000;
constexpr std::uint64_t kAliasBudgetPerNode = 4;
constexpr std::uint64_t kBytesPerStep = 256;

std::uint64_t textSteps(std::size_t bytes) { return 1 + bytes / kBytesPerStep; }

// The scalar text a node brings when it is decoded; aliases bring their target's.
std::size_t textOf(const Node& n) {
  const Node& target = n.Kind == NodeKind::Alias ? *n.Target : n;
  return target.Kind == NodeKind::Scalar ? target.Value.size() : 0;
}

std::string typeName(FieldKind kind, const RecordSpec* record) {
  switch (kind) {
    case FieldKind::String: return "string";
    case FieldKind::Int64: return "int64";
    case FieldKind::Float64: return "float64";
    case FieldKind::Duration: return "time.Duration";
    case FieldKind::Bool: return "bool";
    case FieldKind::Strings: return "[]string";
    case FieldKind::Record: return record->TypeName;
    case FieldKind::Records: return "[]" + record->TypeName;
  }
  return "";
}

// Truncates toward zero when the result fits in 64 bits; NaN never does.
std::optional<std::int64_t> truncate(double f) {
  if (f >= -9223372036854775808.0 && f < 9223372036854775808.0) return static_cast<std::int64_t>(f);
  return std::nullopt;
}

bool isMergeKey(const Node& key) {
  return key.Kind == NodeKind::Scalar && key.Value == "<<" && (key.Plain || key.Tag == kMergeTag);
}

class Decoder {
 public:
  explicit Decoder(const Document& doc)
      : doc(doc),
        budget(kAliasBudgetBase + kAliasBudgetPerNode * (doc.Size() + doc.TextBytes() / kBytesPerStep)) {}

  UnknownKeys FindUnknown(const std::vector<const RecordSpec*>& specs) {
    std::string path;
    checkKeys(doc.Root(), specs, path, "", 0);
    return std::move(unknown);
  }

  std::vector<RepeatedKey> FindRepeated(const std::vector<const RecordSpec*>& specs) {
    std::string path;
    checkKeys(doc.Root(), specs, path, "", 0);
    return std::move(repeated);
  }

  std::expected<void, Error> Run(const RecordSpec& spec, void* out) {
    value(doc.Root(), FieldKind::Record, &spec, out, 0);
    if (fatal) return std::unexpected(*fatal);
    if (errors.empty()) return {};
    std::string message = "yaml: unmarshal errors:";
    for (const std::string& entry : errors) {
      message += "\n  ";
      message += entry;
    }
    if (unlisted > 0) message += fmt::format("\n  ({} more errors not listed)", unlisted);
    return std::unexpected(Error{std::move(message)});
  }

 private:
  // One key/value pair of a mapping after merging; Named is false for a key
  // that is not a scalar (already reported).
  struct Pair {
    const Node* Value = nullptr;
    std::string_view Name;  // the key node's text: the document outlives decoding
    int Line = 0;           // where the key is written
    bool Named = false;
    bool Merge = false;    // a "<<" key of the mapping itself
    bool Aliased = false;  // came in through an alias
  };

  void fail(Error err) {
    if (!fatal) fatal = std::move(err);
  }

  void charge(std::uint64_t steps) {
    work += steps;
    if (work > budget) fail(Error{"yaml: document contains excessive aliasing"});
  }

  // A node or pair reached through an alias, with the text it brings.
  void step(std::size_t bytes) {
    if (aliasDepth > 0) charge(textSteps(bytes));
  }

  bool deepEnough(int depth) {
    if (depth <= kMaxDepth) return false;
    fail(Error{fmt::format("yaml: exceeded max depth of {}", kMaxDepth)});
    return true;
  }

  void typeError(const Node& n, std::string_view resolvedTag, std::string_view into) {
    if (errors.size() >= kMaxListedErrors) {
      ++unlisted;
      return;
    }
    std::string tag = ShortTag(n.Tag.empty() ? resolvedTag : std::string_view(n.Tag));
    std::string shown;
    if (n.Kind == NodeKind::Scalar) {
      // Long values are cut to their first 7 bytes.
      shown = n.Value.size() > 10 ? fmt::format(" `{}...`", std::string_view(n.Value).substr(0, 7))
                                  : fmt::format(" `{}`", n.Value);
    }
    errors.push_back(
        fmt::format("line {}: cannot unmarshal {}{} into {}", n.Line, tag, shown, into));
  }

  bool value(const Node& n, FieldKind kind, const RecordSpec* record, void* out, int depth) {
    if (fatal) return false;
    step(n.Kind == NodeKind::Scalar ? n.Value.size() : 0);
    if (fatal || deepEnough(depth)) return false;
    switch (n.Kind) {
      case NodeKind::Alias: {
        ++aliasDepth;
        bool ok = value(*n.Target, kind, record, out, depth);
        --aliasDepth;
        return ok;
      }
      case NodeKind::Scalar: return scalar(n, kind, record, out);
      case NodeKind::Sequence: {
        if (kind != FieldKind::Strings) break;
        // A bad item is left out; the others keep their order.
        std::vector<std::string> list;
        for (const Node* item : n.Children) {
          std::string text;
          if (value(*item, FieldKind::String, nullptr, &text, depth + 1))
            list.push_back(std::move(text));
          if (fatal) return false;
        }
        *static_cast<std::vector<std::string>*>(out) = std::move(list);
        return true;
      }
      case NodeKind::Mapping:
        if (kind != FieldKind::Record) break;
        decodeRecord(n, *record, out, depth);
        return !fatal;
    }
    typeError(n, n.Kind == NodeKind::Sequence ? kSeqTag : kMapTag, typeName(kind, record));
    return false;
  }

  bool scalar(const Node& n, FieldKind kind, const RecordSpec* record, void* out) {
    auto resolved = Resolve(n.Value, n.Tag, n.Plain);
    if (!resolved) {
      fail(resolved.error());
      return false;
    }
    const Scalar& s = *resolved;
    if (s.Kind == ScalarKind::Null) {
      zero(kind, record, out);
      return true;
    }
    switch (kind) {
      case FieldKind::String: *static_cast<std::string*>(out) = n.Value; return true;
      case FieldKind::Int64:
        if (s.Kind == ScalarKind::Int && s.IntFits) {
          *static_cast<std::int64_t*>(out) = s.Int;
          return true;
        }
        if (s.Kind == ScalarKind::Float) {
          if (auto v = truncate(s.Float)) {
            *static_cast<std::int64_t*>(out) = *v;
            return true;
          }
        }
        break;
      case FieldKind::Float64:
        if (s.Kind == ScalarKind::Float) {
          *static_cast<double*>(out) = s.Float;
          return true;
        }
        if (s.Kind == ScalarKind::Int && s.IntFits) {
          *static_cast<double*>(out) = static_cast<double>(s.Int);
          return true;
        }
        break;
      case FieldKind::Duration: {
        auto* d = static_cast<std::chrono::nanoseconds*>(out);
        if (s.Kind == ScalarKind::Int && s.IntFits) {
          *d = std::chrono::nanoseconds(s.Int);
          return true;
        }
        if (s.Kind == ScalarKind::Float) {
          if (auto v = truncate(s.Float)) {
            *d = std::chrono::nanoseconds(*v);
            return true;
          }
        }
        if (s.Kind == ScalarKind::Str || s.Kind == ScalarKind::Other) {
          if (auto parsed = ParseDuration(n.Value)) {
            *d = *parsed;
            return true;
          }
        }
        break;
      }
      case FieldKind::Bool:
        if (s.Kind == ScalarKind::Bool) {
          *static_cast<bool*>(out) = s.Bool;
          return true;
        }
        break;
      case FieldKind::Strings:
      case FieldKind::Record:
      case FieldKind::Records: break;
    }
    typeError(n, s.Tag, typeName(kind, record));
    return false;
  }

  static void zero(FieldKind kind, const RecordSpec* record, void* out) {
    switch (kind) {
      case FieldKind::String: static_cast<std::string*>(out)->clear(); break;
      case FieldKind::Int64: *static_cast<std::int64_t*>(out) = 0; break;
      case FieldKind::Float64: *static_cast<double*>(out) = 0; break;
      case FieldKind::Duration: *static_cast<std::chrono::nanoseconds*>(out) = {}; break;
      case FieldKind::Bool: *static_cast<bool*>(out) = false; break;
      case FieldKind::Strings: *static_cast<std::vector<std::string>*>(out) = {}; break;
      case FieldKind::Record: record->Reset(out); break;
      case FieldKind::Records: break;  // decodeRecords empties the list itself
    }
  }

  // A sequence of mappings into field's list of record; with a Word, a
  // scalar goes there instead. Null empties both.
  void decodeRecords(const Node& v, const FieldSpec& field, void* record, int depth) {
    step(v.Kind == NodeKind::Scalar ? v.Value.size() : 0);
    if (fatal || deepEnough(depth)) return;
    if (v.Kind == NodeKind::Alias) {
      ++aliasDepth;
      decodeRecords(*v.Target, field, record, depth);
      --aliasDepth;
      return;
    }
    void* list = field.Member(record);
    auto* word = field.Word ? static_cast<std::string*>(field.Word(record)) : nullptr;
    const std::string into = typeName(FieldKind::Records, field.Record.get());
    if (v.Kind == NodeKind::Scalar) {
      auto resolved = Resolve(v.Value, v.Tag, v.Plain);
      if (!resolved) return fail(resolved.error());
      if (resolved->Kind == ScalarKind::Null || word) {
        field.Clear(list);
        if (word) *word = resolved->Kind == ScalarKind::Null ? std::string() : v.Value;
        return;
      }
      return typeError(v, resolved->Tag, into);
    }
    if (v.Kind != NodeKind::Sequence) return typeError(v, kMapTag, into);
    field.Clear(list);
    if (word) word->clear();
    for (const Node* item : v.Children) {
      const Node* target = item->Kind == NodeKind::Alias ? item->Target : item;
      if (target->Kind != NodeKind::Mapping) {
        step(target->Kind == NodeKind::Scalar ? target->Value.size() : 0);
        const std::string tag = target->Kind == NodeKind::Sequence ? std::string(kSeqTag) : resolvedTagOf(*target);
        typeError(*target, tag, field.Record->TypeName);
        continue;
      }
      void* added = field.Append(list);
      field.Record->Reset(added);
      if (item->Kind == NodeKind::Alias) ++aliasDepth;
      decodeRecord(*target, *field.Record, added, depth + 1);
      if (item->Kind == NodeKind::Alias) --aliasDepth;
      if (fatal) return;
    }
  }

  std::string resolvedTagOf(const Node& n) {
    auto resolved = Resolve(n.Value, n.Tag, n.Plain);
    return std::string(resolved ? std::string_view(resolved->Tag) : kStrTag);
  }

  void decodeRecord(const Node& mapping, const RecordSpec& spec, void* out, int depth) {
    std::vector<Pair> all = pairs(mapping, 0);
    for (const Pair& p : all) {
      if (fatal) return;
      if (!p.Named) continue;
      // Exact match, letter case included; unknown keys are skipped.
      const FieldSpec* field = nullptr;
      for (const FieldSpec& f : spec.Fields) {
        if (f.Key == p.Name) {
          field = &f;
          break;
        }
      }
      if (!field) continue;
      if (p.Aliased) ++aliasDepth;
      if (field->Kind == FieldKind::Records) {
        decodeRecords(*p.Value, *field, out, depth + 1);
      } else {
        value(*p.Value, field->Kind, field->Record.get(), field->Member(out), depth + 1);
      }
      if (p.Aliased) --aliasDepth;
    }
  }

  // Walks a mapping as decodeRecord would, with the records that may be at
  // this place, and lists the keys none of them has and, in strict records,
  // the keys given twice at this place (place tells apart the items of a
  // list of records, which share a path). Values are not decoded.
  void checkKeys(const Node& n, const std::vector<const RecordSpec*>& specs, std::string& path,
                 const std::string& place, int depth) {
    if (fatal) return;
    step(n.Kind == NodeKind::Scalar ? n.Value.size() : 0);
    if (fatal || deepEnough(depth)) return;
    if (n.Kind == NodeKind::Alias) {
      ++aliasDepth;
      checkKeys(*n.Target, specs, path, place, depth);
      --aliasDepth;
      return;
    }
    // Anything else where a record goes is null or a type error: no keys.
    if (n.Kind != NodeKind::Mapping) return;
    const bool strict = std::any_of(specs.begin(), specs.end(), [](const RecordSpec* s) { return s->Strict; });
    for (const Pair& p : pairs(n, 0)) {
      if (fatal) return;
      if (!p.Named) continue;
      bool known = false;
      std::vector<const RecordSpec*> inner, items;
      for (const RecordSpec* spec : specs) {
        for (const FieldSpec& f : spec->Fields) {
          if (f.Key != p.Name) continue;
          known = true;
          if (f.Kind == FieldKind::Record) inner.push_back(f.Record.get());
          if (f.Kind == FieldKind::Records) items.push_back(f.Record.get());
        }
      }
      const std::size_t mark = path.size();
      if (!path.empty()) path += '.';
      path += p.Name;
      const std::string here = place + "." + std::string(p.Name);
      if (strict) {
        auto [first, fresh] = strictSeen.try_emplace(here, p.Line);
        if (!fresh) repeated.push_back(RepeatedKey{path, p.Line, first->second});
      }
      if (!known) {
        listUnknown(path, p.Line, strict);
      } else if (!inner.empty() || !items.empty()) {
        if (p.Aliased) ++aliasDepth;
        if (!inner.empty()) checkKeys(*p.Value, inner, path, here, depth + 1);
        if (!items.empty()) checkItems(*p.Value, items, path, here, depth + 1);
        if (p.Aliased) --aliasDepth;
      }
      path.resize(mark);
    }
  }

  // The items of a list of records, each a place of its own.
  void checkItems(const Node& n, const std::vector<const RecordSpec*>& specs, std::string& path,
                  const std::string& place, int depth) {
    if (fatal || deepEnough(depth)) return;
    const Node* list = &n;
    if (list->Kind == NodeKind::Alias) list = list->Target;
    if (list->Kind != NodeKind::Sequence) return;
    for (std::size_t i = 0; i < list->Children.size(); ++i) {
      checkKeys(*list->Children[i], specs, path, fmt::format("{}[{}]", place, i), depth + 1);
      if (fatal) return;
    }
  }

  // Once per path and line: a key merged or aliased twice into the same
  // place is one mistake.
  void listUnknown(const std::string& path, int line, bool strict) {
    if (!listed.insert(fmt::format("{}:{}", line, path)).second) return;
    if (unknown.Keys.size() >= kMaxListedErrors) {
      ++unknown.Unlisted;
      return;
    }
    unknown.Keys.push_back(UnknownKey{path, line, strict});
  }

  // The key's text; a null key is "". nullopt for a key that is not a scalar.
  std::optional<std::string_view> keyName(const Node* key) {
    if (key->Kind == NodeKind::Alias) key = key->Target;
    if (key->Kind != NodeKind::Scalar) {
      typeError(*key, key->Kind == NodeKind::Sequence ? kSeqTag : kMapTag, "string");
      return std::nullopt;
    }
    auto resolved = Resolve(key->Value, key->Tag, key->Plain);
    if (!resolved) {
      fail(resolved.error());
      return std::nullopt;
    }
    if (resolved->Kind == ScalarKind::Null) return std::string_view();
    return std::string_view(key->Value);
  }

  // The mapping's pairs with its merge keys applied as YAML 1.1 defines them:
  // the mapping's own keys win over merged ones wherever "<<" stands, and of
  // several merged mappings the earlier one wins. Own duplicate keys all
  // stay, in document order.
  std::vector<Pair> pairs(const Node& mapping, int mergeDepth) {
    if (mergeDepth > kMaxMergeDepth) {
      fail(Error{fmt::format("yaml: merge keys nested deeper than {}", kMaxMergeDepth)});
      return {};
    }
    std::vector<Pair> own;
    std::unordered_set<std::string_view> taken;
    for (std::size_t i = 0; i + 1 < mapping.Children.size(); i += 2) {
      const Node* key = mapping.Children[i];
      step(textOf(*key));
      if (fatal) return {};
      Pair p{.Value = mapping.Children[i + 1], .Line = key->Line, .Aliased = aliasDepth > 0};
      if (isMergeKey(*key)) {
        p.Merge = true;
      } else if (auto name = keyName(key)) {
        p.Name = *name;
        p.Named = true;
        taken.insert(p.Name);
      } else if (fatal) {
        return {};
      }
      own.push_back(std::move(p));
    }

    std::vector<Pair> result;
    for (Pair& p : own) {
      if (!p.Merge) {
        result.push_back(std::move(p));
        continue;
      }
      for (auto [source, aliased] : mergeSources(*p.Value)) {
        if (aliased) ++aliasDepth;
        std::vector<Pair> merged = pairs(*source, mergeDepth + 1);
        if (aliased) --aliasDepth;
        if (fatal) return {};
        // The source's own duplicates all stay: its names are taken only
        // once the whole source is in.
        std::size_t first = result.size();
        for (Pair& m : merged) {
          // Charged whether or not the source came through an alias, and
          // twice: a merged pair costs a lookup and an insertion by name.
          charge(2 * textSteps(m.Name.size()));
          if (fatal) return {};
          if (m.Named && taken.contains(m.Name)) continue;
          m.Aliased = m.Aliased || aliased;
          result.push_back(m);
        }
        for (std::size_t i = first; i < result.size(); ++i) {
          if (result[i].Named) taken.insert(result[i].Name);
        }
      }
      if (fatal) return {};
    }
    return result;
  }

  // A mapping, or a sequence of mappings; aliases allowed for either.
  std::vector<std::pair<const Node*, bool>> mergeSources(const Node& v) {
    const Node* node = &v;
    bool aliased = node->Kind == NodeKind::Alias;
    if (aliased) node = node->Target;
    if (node->Kind == NodeKind::Mapping) return {{node, aliased}};
    std::vector<std::pair<const Node*, bool>> sources;
    if (node->Kind == NodeKind::Sequence) {
      for (const Node* item : node->Children) {
        bool itemAliased = aliased || item->Kind == NodeKind::Alias;
        const Node* target = item->Kind == NodeKind::Alias ? item->Target : item;
        if (target->Kind != NodeKind::Mapping) {
          sources.clear();
          break;
        }
        sources.emplace_back(target, itemAliased);
      }
      if (!sources.empty() || node->Children.empty()) return sources;
    }
    fail(Error{"yaml: map merge requires map or sequence of maps as the value"});
    return {};
  }

  const Document& doc;
  std::vector<std::string> errors;
  std::size_t unlisted = 0;
  UnknownKeys unknown;
  std::unordered_set<std::string> listed;  // "line:path" of each unknown key
  std::unordered_map<std::string, int> strictSeen;  // each place of a strict record's key: its first line
  std::vector<RepeatedKey> repeated;
  std::optional<Error> fatal;
  std::uint64_t work = 0;  // steps taken through aliases and merges
  const std::uint64_t budget;
  int aliasDepth = 0;
};

}  // namespace

std::expected<void, Error> DecodeRecord(const Document& doc, const RecordSpec& spec, void* out) {
  return Decoder(doc).Run(spec, out);
}

UnknownKeys FindUnknownKeys(const Document& doc, const std::vector<const RecordSpec*>& specs) {
  return Decoder(doc).FindUnknown(specs);
}

std::vector<RepeatedKey> FindRepeatedKeys(const Document& doc, const std::vector<const RecordSpec*>& specs) {
  return Decoder(doc).FindRepeated(specs);
}

namespace {

void listKeys(const RecordSpec& spec, const std::string& prefix, std::vector<KnownKey>& out) {
  for (const FieldSpec& f : spec.Fields) {
    std::string path = prefix.empty() ? f.Key : prefix + "." + f.Key;
    const KeyShape shape = f.Kind == FieldKind::Record    ? KeyShape::Section
                           : f.Kind == FieldKind::Records ? KeyShape::List
                                                          : KeyShape::Value;
    if (std::ranges::none_of(out, [&](const KnownKey& k) { return k.Path == path; })) {
      out.push_back(KnownKey{path, shape});
    }
    if (f.Record) listKeys(*f.Record, path, out);
  }
}

}  // namespace

std::vector<KnownKey> KnownKeys(const std::vector<const RecordSpec*>& specs) {
  std::vector<KnownKey> keys;
  for (const RecordSpec* spec : specs) listKeys(*spec, "", keys);
  return keys;
}

}  // namespace vantrel::yaml::detail

namespace vantrel::yaml {

std::error_code make_error_code(DecodeErrc kind) {
  static constexpr std::string_view kTexts[] = {"EOF"};
  static NeverDestroyed<KindCategory> category("vantrel.yaml", kTexts);
  return {static_cast<int>(kind), *category};
}

}  // namespace vantrel::yaml
