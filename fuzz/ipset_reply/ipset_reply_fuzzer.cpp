// Feeds arbitrary bytes to the ipset reply decoder as kernel datagrams: full
// dumps, header-only dumps and the listing of one set by name all go through
// it. The sequence number and port id are taken from the first message
// header, so captured replies make good seeds and the fuzzer gets past those
// checks.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <span>
#include <string>

#include "src/metrics/ipset_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vantrel::metrics::ReplyParser;
  std::uint32_t seq = 0;
  std::uint32_t port = 0;
  if (size >= 16) {
    std::memcpy(&seq, data + 8, 4);
    std::memcpy(&port, data + 12, 4);
  }
  ReplyParser parser(seq, port);
  std::span<const std::uint8_t> datagram(data, size);
  // The same bytes twice: a dump spread over datagrams must still sum.
  if (parser.Feed(datagram, 0) == ReplyParser::Status::Continue) parser.Feed(datagram, 0);
  std::set<std::string> names;
  for (const auto& s : parser.Take()) {
    if (!names.insert(s.Name).second) __builtin_trap();  // one record per set
    if (s.Header) {
      // A capacity is never zero-width nonsense: at most 2^32 entries.
      auto max = vantrel::metrics::MaxElements(*s.Header);
      if (max && *max > (std::uint64_t{1} << 32)) __builtin_trap();
    }
  }
  return 0;
}
