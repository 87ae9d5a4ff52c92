// Feeds arbitrary bytes to the ipset reply decoder as kernel datagrams: full
// dumps, header-only dumps and the listing of one set by name all go through
// it. The sequence number and port id are taken from the first message
// header, so captured replies make good seeds and the fuzzer gets past those
// checks. Every set's members are decoded and folded into statistics, with
// a short top list so that ranking and entry texts run too.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "src/metrics/ipset_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vantrel::metrics::ReplyParser;
  std::uint32_t seq = 0;
  std::uint32_t port = 0;
  if (size >= 16) {
    std::memcpy(&seq, data + 8, 4);
    std::memcpy(&port, data + 12, 4);
  }
  constexpr int kTop = 3;
  ReplyParser parser(seq, port, {[](std::string_view) { return true; }, kTop});
  std::span<const std::uint8_t> datagram(data, size);
  // The same bytes twice: a dump spread over datagrams must still sum.
  auto st = parser.Feed(datagram, 0);
  if (st == ReplyParser::Status::Continue) st = parser.Feed(datagram, 0);
  // A failed reply's records are thrown away by the listing: members of the
  // failing message may be folded without being counted.
  const bool failed = st == ReplyParser::Status::Failed;
  std::set<std::string> names;
  for (const auto& s : parser.Take()) {
    if (!names.insert(s.Name).second) __builtin_trap();  // one record per set
    if (s.Stats && !failed) {
      const auto top = s.Stats->Top();
      if (top.size() > kTop || s.Stats->Matched() > s.Entries) __builtin_trap();
      for (std::size_t i = 1; i < top.size(); ++i)
        if (top[i - 1].Packets < top[i].Packets) __builtin_trap();  // most packets first
      std::uint64_t expiring = 0;
      for (std::uint64_t n : s.Stats->Expiring()) {
        if (n < expiring || n > s.Entries) __builtin_trap();  // cumulative
        expiring = n;
      }
    }
    if (s.Header) {
      // A capacity is never zero-width nonsense: at most 2^32 entries.
      auto max = vantrel::metrics::MaxElements(*s.Header);
      if (max && *max > (std::uint64_t{1} << 32)) __builtin_trap();
    }
  }
  return 0;
}
