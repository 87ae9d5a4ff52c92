// Feeds arbitrary bytes to the nf_tables reply decoders as kernel datagrams:
// the generation answer, the set dump and the element dump, the last with
// statistics and element texts for keys of every kind nft names. The
// sequence number and port id are taken from the first message header, so
// captured replies (tests/nftables/capture_replies.py) make good seeds.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "src/nftables/element_stats.h"
#include "src/nftables/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::nftables;
  std::uint32_t seq = 0;
  std::uint32_t port = 0;
  if (size >= 16) {
    std::memcpy(&seq, data + 8, 4);
    std::memcpy(&port, data + 12, 4);
  }
  const std::span<const std::uint8_t> datagram(data, size);

  GenParser gen(seq, port);
  gen.Feed(datagram, 0);

  SetDumpParser sets(seq, port);
  sets.Feed(datagram, 0);
  for (const SetRecord& r : sets.Take()) {
    if (r.Flags & 1) __builtin_trap();  // anonymous sets are never records
    (void)KeyTypeName(r);
  }

  // Keys of one field of each named type, a concatenation with ranges, and
  // an unknown type.
  constexpr std::uint32_t kKeyTypes[] = {7, 8, 9, 12, 13, 19, 41, (7u << 6) | 13, (8u << 12) | (12u << 6) | 13, 5};
  constexpr int kTop = 3;
  for (std::uint32_t keyType : kKeyTypes) {
    SetRecord r;
    r.KeyType = keyType;
    ElementStats stats(r, kTop);
    ElementDumpParser elements(seq, port, &stats);
    const auto st = elements.Feed(datagram, 0);
    if (st != vantrel::netlink::Status::Failed) {
      const auto top = stats.Top();
      if (top.size() > kTop || stats.Matched() > elements.Count()) __builtin_trap();
      for (std::size_t i = 1; i < top.size(); ++i)
        if (top[i - 1].Packets < top[i].Packets) __builtin_trap();
      std::uint64_t expiring = 0;
      for (std::uint64_t n : stats.Expiring()) {
        if (n < expiring || n > elements.Count()) __builtin_trap();
        expiring = n;
      }
    }
  }
  return 0;
}
