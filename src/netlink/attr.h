#pragma once

// Reading netlink attributes in place, with libmnl's bounds: inline rather
// than libmnl's own loop, since a set element is one attribute and a dump
// can carry millions.

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

namespace vantrel::netlink {

inline std::uint16_t AttrType(const nlattr* attr) { return attr->nla_type & NLA_TYPE_MASK; }
inline bool Nested(const nlattr* attr) { return (attr->nla_type & NLA_F_NESTED) != 0; }
inline const void* PayloadOf(const nlattr* attr) { return reinterpret_cast<const char*>(attr) + NLA_HDRLEN; }
inline std::size_t PayloadLen(const nlattr* attr) { return attr->nla_len - NLA_HDRLEN; }

// Calls f(attr) for each attribute of the size bytes at data (4-aligned):
// an attribute is read only when its header and its whole length lie within
// what is left. False when bytes are left over that make no whole attribute.
template <typename F>
bool ForEachAttr(const void* data, std::size_t size, F&& f) {
  const char* p = static_cast<const char*>(data);
  std::size_t left = size;
  while (left >= NLA_HDRLEN) {
    const auto* attr = reinterpret_cast<const nlattr*>(p);
    if (attr->nla_len < NLA_HDRLEN || attr->nla_len > left) return false;
    f(attr);
    const std::size_t step = NLA_ALIGN(attr->nla_len);
    if (step >= left) return true;  // the last one, its padding cut off
    p += step;
    left -= step;
  }
  return left == 0;
}

template <typename F>
bool ForEachNested(const nlattr* nest, F&& f) {
  return ForEachAttr(PayloadOf(nest), PayloadLen(nest), std::forward<F>(f));
}

// What a reader of one nest gives: the value it read, and whether the nest
// was whole (ForEachNested's answer). A caller keeps the value either way
// and folds Whole into the answer of the attributes around it.
template <typename T>
struct NestRead {
  T Value{};
  bool Whole = true;
};

// Big-endian values of exactly their size; another size is left out rather
// than misread.
inline std::optional<std::uint32_t> Be32(const nlattr* attr) {
  if (PayloadLen(attr) != sizeof(std::uint32_t)) return std::nullopt;
  std::uint32_t v;
  std::memcpy(&v, PayloadOf(attr), sizeof v);
  return __builtin_bswap32(v);
}
inline std::optional<std::uint64_t> Be64(const nlattr* attr) {
  if (PayloadLen(attr) != sizeof(std::uint64_t)) return std::nullopt;
  std::uint64_t v;
  std::memcpy(&v, PayloadOf(attr), sizeof v);
  return __builtin_bswap64(v);
}

// The bytes up to the first NUL.
inline std::string_view Text(const nlattr* attr) {
  std::string_view t(static_cast<const char*>(PayloadOf(attr)), PayloadLen(attr));
  return t.substr(0, t.find('\0'));
}

}  // namespace vantrel::netlink
