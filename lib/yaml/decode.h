#pragma once

// Decoding a YAML document into plain records. A record describes its keys
// once with Fields; decoding then follows the rules of the configuration
// file: exact key match, unknown keys skipped, null gives the zero value,
// type errors collected and reported together in document order.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/yaml/node.h"

namespace vantrel::yaml {

// The kinds of decoding failures a caller acts on (Error::Code).
enum class DecodeErrc {
  NoDocument = 1,  // kErrEOF
};
std::error_code make_error_code(DecodeErrc kind);

}  // namespace vantrel::yaml

template <>
struct std::is_error_code_enum<vantrel::yaml::DecodeErrc> : std::true_type {};

namespace vantrel::yaml {

// What a stream holding no document decodes to.
inline const Error kErrEOF{"EOF", 0, DecodeErrc::NoDocument};

// Each merge key that merges a mapping with a merge key of its own costs the
// decoder a level of recursion; real files use one or two.
inline constexpr int kMaxMergeDepth = 1000;

// Past this many type errors the message lists the first ones and a count.
inline constexpr std::size_t kMaxListedErrors = 1000;

namespace detail {

enum class FieldKind { String, Int64, Float64, Duration, Bool, Strings, Record, Records };

struct RecordSpec;

struct FieldSpec {
  std::string Key;
  FieldKind Kind = FieldKind::String;
  std::function<void*(void*)> Member;        // record address → field address
  std::shared_ptr<const RecordSpec> Record;  // FieldKind::Record and Records
  // FieldKind::Records: list address → the address of a new item at its end;
  // empties the list.
  std::function<void*(void*)> Append;
  std::function<void(void*)> Clear;
  // FieldKind::Records: where a scalar in place of the sequence goes (record
  // address → string address); without it a scalar is a type error.
  std::function<void*(void*)> Word;
};

struct RecordSpec {
  std::string TypeName;              // shown in type errors, e.g. "exporter.Config"
  std::function<void(void*)> Reset;  // sets the record to its zero value
  std::vector<FieldSpec> Fields;
  bool Strict = false;  // its unknown and repeated keys are the caller's errors
};

[[nodiscard]] std::expected<void, Error> DecodeRecord(const Document& doc, const RecordSpec& spec, void* out);

}  // namespace detail

// A key of a document that decoding skips: its dotted path from the top
// ("web.config_fle") and the line it is written on (1-based). Keys reached
// through a merge key or an alias have the path where they land and the
// line where they are written.
struct UnknownKey {
  std::string Path;
  int Line = 0;
  bool Strict = false;  // in a record marked Strict
  bool operator==(const UnknownKey&) const = default;
};

// A key given twice in a record marked Strict: in one mapping, or in two
// mappings at the same place (a section written twice, which decoding
// merges key by key). A key a merge brings in that the mapping sets again
// beside it is not repeated: the mapping's own wins, as decoding has it.
struct RepeatedKey {
  std::string Path;  // "web.config_file"
  int Line = 0;       // where it is given again
  int FirstLine = 0;  // where it was given first
  bool operator==(const RepeatedKey&) const = default;
};

struct UnknownKeys {
  std::vector<UnknownKey> Keys;  // document order, at most kMaxListedErrors
  std::size_t Unlisted = 0;      // found beyond those
};

// How a key that a record reads holds its value.
enum class KeyShape {
  Value,    // a scalar, or a list of scalars
  Section,  // a mapping of keys of its own ("web")
  List,     // a list of mappings; its items' keys follow it
};

// A key that a record reads, by its dotted path from the top as the
// unknown keys write it ("web.config_file"); the key of a list's items has
// the list's path ("nftables.names.family").
struct KnownKey {
  std::string Path;
  KeyShape Shape = KeyShape::Value;
  bool operator==(const KnownKey&) const = default;
};

namespace detail {
UnknownKeys FindUnknownKeys(const Document& doc, const std::vector<const RecordSpec*>& specs);
std::vector<RepeatedKey> FindRepeatedKeys(const Document& doc, const std::vector<const RecordSpec*>& specs);
std::vector<KnownKey> KnownKeys(const std::vector<const RecordSpec*>& specs);
}  // namespace detail

// The keys of record type T and where each one goes:
//
//   yaml::Fields<Config>("exporter.Config")
//       .String("address", &Config::Address)
//       .Record("log", &Config::Logging, loggerFields);
//
// Copies share the description. Null sets a record to T{}.
template <typename T>
class Fields {
 public:
  explicit Fields(std::string typeName) : spec(std::make_shared<detail::RecordSpec>()) {
    spec->TypeName = std::move(typeName);
    spec->Reset = [](void* p) { *static_cast<T*>(p) = T{}; };
  }

  // Any scalar, as its text.
  Fields& String(std::string key, std::string T::*member) {
    return add(std::move(key), detail::FieldKind::String, member);
  }
  // A plain integer in any base, or a plain float truncated toward zero.
  Fields& Int64(std::string key, std::int64_t T::*member) {
    return add(std::move(key), detail::FieldKind::Int64, member);
  }
  // A plain float, or an integer that fits in 64 bits; ".nan" and ".inf"
  // too: the caller checks the range.
  Fields& Float64(std::string key, double T::*member) {
    return add(std::move(key), detail::FieldKind::Float64, member);
  }
  // Duration text ("1h30m"), quoted or not; a plain integer is nanoseconds.
  Fields& Duration(std::string key, std::chrono::nanoseconds T::*member) {
    return add(std::move(key), detail::FieldKind::Duration, member);
  }
  // A plain YAML 1.1 boolean (yes/no, on/off, true/false, y/n).
  Fields& Bool(std::string key, bool T::*member) {
    return add(std::move(key), detail::FieldKind::Bool, member);
  }
  // A sequence of scalars; replaces the old list whole.
  Fields& Strings(std::string key, std::vector<std::string> T::*member) {
    return add(std::move(key), detail::FieldKind::Strings, member);
  }
  // A mapping, decoded into the existing section key by key.
  template <typename U>
  Fields& Record(std::string key, U T::*member, const Fields<U>& fields) {
    return add(std::move(key), detail::FieldKind::Record, member, fields.Spec());
  }
  // A sequence of mappings, each decoded into a new U; replaces the old list
  // whole, a bad item left out. With word, a scalar in its place is taken
  // as text there (and the list emptied), for keys such as "all".
  template <typename U>
  Fields& Records(std::string key, std::vector<U> T::*member, const Fields<U>& fields,
                  std::string T::*word = nullptr) {
    add(std::move(key), detail::FieldKind::Records, member, fields.Spec());
    detail::FieldSpec& f = spec->Fields.back();
    f.Append = [](void* list) -> void* { return &static_cast<std::vector<U>*>(list)->emplace_back(); };
    f.Clear = [](void* list) { static_cast<std::vector<U>*>(list)->clear(); };
    if (word) f.Word = [word](void* p) -> void* { return &(static_cast<T*>(p)->*word); };
    return *this;
  }
  // Its unknown and repeated keys are errors the caller reports
  // (UnknownKey::Strict, FindRepeatedKeys): a section whose keys decide
  // what the daemon trusts must not lose one to a typo.
  Fields& Strict() {
    spec->Strict = true;
    return *this;
  }

  std::shared_ptr<const detail::RecordSpec> Spec() const { return spec; }

 private:
  template <typename M>
  Fields& add(std::string key, detail::FieldKind kind, M T::*member,
              std::shared_ptr<const detail::RecordSpec> record = nullptr) {
    spec->Fields.push_back(detail::FieldSpec{
        .Key = std::move(key),
        .Kind = kind,
        .Member = [member](void* p) -> void* { return &(static_cast<T*>(p)->*member); },
        .Record = std::move(record),
    });
    return *this;
  }

  std::shared_ptr<detail::RecordSpec> spec;
};

// Decodes a composed document into out. On type errors the fields that did
// decode keep their new values: decode into a copy to keep the old record.
template <typename T>
[[nodiscard]] std::expected<void, Error> Decode(const Document& doc, const Fields<T>& fields, T& out) {
  return detail::DecodeRecord(doc, *fields.Spec(), &out);
}

// The keys of doc that none of the given record types reads, seen as
// decoding sees them (exact match, letter case included; merge keys and
// aliases followed): a key is known when one of the records has it at that
// place. Nothing below an unknown key is listed. Several records share a
// file when each reads some of its top-level keys. A document that decoding
// would refuse (aliases beyond the budget, nesting too deep) lists what was
// found before the refusal.
template <typename... T>
UnknownKeys FindUnknownKeys(const Document& doc, const Fields<T>&... fields) {
  return detail::FindUnknownKeys(doc, {fields.Spec().get()...});
}

// The keys given twice in the records marked Strict, in document order.
template <typename... T>
std::vector<RepeatedKey> FindRepeatedKeys(const Document& doc, const Fields<T>&... fields) {
  return detail::FindRepeatedKeys(doc, {fields.Spec().get()...});
}

// Every key that the given records read, in the order they describe them,
// each section's and list's keys right after it: the keys FindUnknownKeys
// takes as known. A key two records share is listed once.
template <typename... T>
std::vector<KnownKey> KnownKeys(const Fields<T>&... fields) {
  return detail::KnownKeys({fields.Spec().get()...});
}

// Decodes the first document of text. Text without a document decodes
// nothing and succeeds.
template <typename T>
[[nodiscard]] std::expected<void, Error> Unmarshal(std::string_view text, const Fields<T>& fields,
                                                   T& out) {
  auto doc = ComposeFirst(text);
  if (!doc) return std::unexpected(doc.error());
  if (!*doc) return {};
  return Decode(**doc, fields, out);
}

// Decodes the first document of a stream, reading no further than its end.
// A stream without a document gives kErrEOF.
template <typename T>
[[nodiscard]] std::expected<void, Error> DecodeStream(const Reader& reader, const Fields<T>& fields,
                                                      T& out) {
  auto doc = ComposeFirst(reader);
  if (!doc) return std::unexpected(doc.error());
  if (!*doc) return std::unexpected(kErrEOF);
  return Decode(**doc, fields, out);
}

}  // namespace vantrel::yaml
