/*
 * Builds the requests as byte vectors and decodes the kernel's answers to them. Datagrams enter
 * through Feed, and the framer passes each message to the handle of the parser at work, which
 * checks the nfgenmsg, skips messages of other types and walks the attributes. An attribute whose
 * length does not fit makes handle return an Error instead of a result. The set and element
 * parsers also note each message's res_id, from which a caller learns that the ruleset changed
 * midway.
 */
#include "src/nftables/reply.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "src/netlink/attr.h"

namespace vantrel::nftables {
namespace {

using netlink::AttrType;
using netlink::Be32;
using netlink::Be64;
using netlink::ForEachAttr;
using netlink::ForEachNested;
using netlink::NestRead;
using netlink::PayloadLen;
using netlink::PayloadOf;

// Header, nfgenmsg and two names of at most NFT_NAME_MAXLEN bytes each.
constexpr std::size_t kMaxRequestSize = 1024;

Error malformed(std::string_view what) { return Error{fmt::format("malformed nftables reply: {}", what)}; }

netlink::Protocol protocol() {
  return netlink::Protocol{"nftables reply", "nftables list", "nftables listing", NftErrorText};
}

// nf_tables nests attributes without NLA_F_NESTED: each is told by its
// type alone, never by that flag.
std::span<const std::uint8_t> bytesOf(const nlattr* a) {
  // No copy is made: the span is good only as long as the datagram is.
  return {static_cast<const std::uint8_t*>(PayloadOf(a)), PayloadLen(a)};
}

std::string_view textOf(const nlattr* a) { return netlink::Text(a); }

// The header every request carries.
nlmsghdr* putHeader(std::uint8_t* buf, std::uint16_t msg, std::uint16_t flags, std::uint32_t seq,
                    std::uint8_t family) {
  // libmnl starts nlmsg_len at the bare header and grows it with each later put, so a builder
  // finds the whole request's size there at the end.
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  // The subsystem sits in the high byte: it is 10, so NFT_MSG_GETSET, also 10, goes out as 0x0a0a.
  // fromNftables and msgType take the two halves apart again.
  nlh->nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | msg;
  nlh->nlmsg_flags = flags;
  nlh->nlmsg_seq = seq;
  auto* nfg = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  nfg->nfgen_family = family;
  nfg->version = NFNETLINK_V0;
  nfg->res_id = htons(0);
  return nlh;
}

// The nfgenmsg of a data message: its res_id names the generation.
std::optional<std::uint16_t> resIdOf(const netlink::Message& m) {
  if (m.Payload.size() < sizeof(nfgenmsg)) return std::nullopt;
  // Copied out, not cast, because the payload bytes promise no alignment.
  nfgenmsg g;
  std::memcpy(&g, m.Payload.data(), sizeof g);
  return ntohs(g.res_id);
}

std::uint16_t msgType(const netlink::Message& m) { return m.Type & 0xff; }
bool fromNftables(const netlink::Message& m) { return (m.Type >> 8) == NFNL_SUBSYS_NFTABLES; }

// A counter expression's values: { NAME "counter", DATA { BYTES, PACKETS } }.
bool readExpr(const nlattr* expr, Element& e) {
  // Name and data are collected first and judged after the walk, so their order does not matter.
  // False means only a broken length; another kind of expression gives true and leaves e
  // untouched.
  bool counter = false;
  const nlattr* data = nullptr;
  const bool ok = ForEachNested(expr, [&](const nlattr* a) {
    if (AttrType(a) == NFTA_EXPR_NAME) counter = textOf(a) == "counter";
    if (AttrType(a) == NFTA_EXPR_DATA) data = a;
  });
  if (!ok) return false;
  if (!counter || !data) return true;
  return ForEachNested(data, [&](const nlattr* a) {
    if (AttrType(a) == NFTA_COUNTER_PACKETS) e.Packets = Be64(a);
    if (AttrType(a) == NFTA_COUNTER_BYTES) e.Bytes = Be64(a);
  });
}

// Whether a set-wide expression is a counter.
NestRead<bool> isCounter(const nlattr* expr) {
  NestRead<bool> out;
  out.Whole = ForEachNested(expr, [&](const nlattr* a) {
    if (AttrType(a) == NFTA_EXPR_NAME && textOf(a) == "counter") out.Value = true;
  });
  return out;
}

// The value of an nft_data container: { VALUE bytes } (a verdict has none).
NestRead<std::span<const std::uint8_t>> dataValue(const nlattr* nest) {
  NestRead<std::span<const std::uint8_t>> out;
  out.Whole = ForEachNested(nest, [&](const nlattr* a) {
    if (AttrType(a) == NFTA_DATA_VALUE) out.Value = bytesOf(a);
  });
  return out;
}

}  // namespace

std::vector<std::uint8_t> BuildGenRequest(std::uint32_t seq) {
  alignas(nlmsghdr) std::uint8_t buf[kMaxRequestSize] = {};
  nlmsghdr* nlh = putHeader(buf, NFT_MSG_GETGEN, NLM_F_REQUEST, seq, AF_UNSPEC);
  return {buf, buf + nlh->nlmsg_len};
}

std::vector<std::uint8_t> BuildBarrierRequest(std::uint32_t seq) {
  alignas(nlmsghdr) std::uint8_t buf[kMaxRequestSize] = {};
  std::size_t len = 0;
  for (std::uint16_t type : {NFNL_MSG_BATCH_BEGIN, NFNL_MSG_BATCH_END}) {
    // Each message is 16 + 4 = 20 bytes, a multiple of 4, so the second starts aligned at offset
    // 20 and the batch is 40 bytes long.
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf + len);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_REQUEST;
    nlh->nlmsg_seq = seq;
    auto* nfg = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
    nfg->nfgen_family = AF_UNSPEC;
    nfg->version = NFNETLINK_V0;
    // In a batch message res_id names the subsystem the batch is for; the other requests leave it
    // 0.
    nfg->res_id = htons(NFNL_SUBSYS_NFTABLES);
    len += nlh->nlmsg_len;
  }
  return {buf, buf + len};
}

std::vector<std::uint8_t> BuildSetDumpRequest(std::uint32_t seq) {
  alignas(nlmsghdr) std::uint8_t buf[kMaxRequestSize] = {};
  // NFPROTO_UNSPEC asks for the sets of every family, so each record has to keep its own.
  nlmsghdr* nlh = putHeader(buf, NFT_MSG_GETSET, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP, seq, NFPROTO_UNSPEC);
  return {buf, buf + nlh->nlmsg_len};
}

std::vector<std::uint8_t> BuildElementDumpRequest(std::uint32_t seq, std::uint8_t family, std::string_view table,
                                                  std::string_view set) {
  alignas(nlmsghdr) std::uint8_t buf[kMaxRequestSize] = {};
  nlmsghdr* nlh = putHeader(buf, NFT_MSG_GETSETELEM, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP, seq, family);
  // Names come from the kernel's own set dump, so they fit; a longer one
  // would be cut, and the kernel would answer ENOENT for it.
  const std::string t(table.substr(0, NFT_NAME_MAXLEN - 1));
  const std::string s(set.substr(0, NFT_NAME_MAXLEN - 1));
  // The copies above give the views the terminator this call needs. It does not check for room: at
  // worst the request is 20 + 2 * (4 + 256) = 540 bytes, well inside the buffer.
  mnl_attr_put_strz(nlh, NFTA_SET_ELEM_LIST_TABLE, t.c_str());
  mnl_attr_put_strz(nlh, NFTA_SET_ELEM_LIST_SET, s.c_str());
  return {buf, buf + nlh->nlmsg_len};
}

std::string NftErrorText(int err) { return ErrnoText(err); }

// handle is pure virtual here, so the callback must not run until the derived parser is
// constructed.
FramedParser::FramedParser(std::uint32_t seq, std::uint32_t portId)
    : framer(seq, portId, protocol(), [this](const netlink::Message& m) { return handle(m); }) {}

std::optional<Error> GenParser::handle(const netlink::Message& m) {
  if (m.Payload.size() < sizeof(nfgenmsg)) return malformed("data message shorter than its nfgenmsg");
  if (!fromNftables(m) || msgType(m) != NFT_MSG_NEWGEN) return std::nullopt;
  std::optional<std::uint32_t> id;
  if (!ForEachAttr(m.Payload.data() + sizeof(nfgenmsg), m.Payload.size() - sizeof(nfgenmsg), [&](const nlattr* a) {
        if (AttrType(a) == NFTA_GEN_ID) id = Be32(a);
      })) {
    return malformed("attribute length does not fit its message");
  }
  if (!id) return malformed("generation message without its id");
  generation = id;
  return std::nullopt;
}

std::optional<Error> SetDumpParser::handle(const netlink::Message& m) {
  const auto resId = resIdOf(m);
  if (!resId) return malformed("data message shorter than its nfgenmsg");
  if (!fromNftables(m) || msgType(m) != NFT_MSG_NEWSET) return std::nullopt;
  // Only set messages reach the watch, anonymous sets included, since they too belong to the
  // dumped generation.
  watch.See(*resId);
  SetRecord r;
  r.Family = m.Payload[0];
  bool ok = true;
  bool named = false;
  auto counter = [&](const nlattr* expr) {
    const NestRead<bool> read = isCounter(expr);
    r.Counters = read.Value || r.Counters;
    ok = read.Whole && ok;
  };
  // The callback itself clears ok when a nested list is broken. The walk stands left of && so that
  // it runs first and ok is read afterwards; the other way round, an early failure would skip the
  // walk and a late one would be lost.
  ok = ForEachAttr(m.Payload.data() + sizeof(nfgenmsg), m.Payload.size() - sizeof(nfgenmsg), [&](const nlattr* a) {
         switch (AttrType(a)) {
           // Texts are copied into the record, which outlives the datagram.
           case NFTA_SET_TABLE: r.Table = textOf(a); break;
           case NFTA_SET_NAME:
             r.Name = textOf(a);
             named = true;
             break;
           case NFTA_SET_FLAGS: r.Flags = Be32(a).value_or(0); break;
           case NFTA_SET_KEY_TYPE: r.KeyType = Be32(a).value_or(0); break;
           case NFTA_SET_KEY_LEN: r.KeyLen = Be32(a).value_or(0); break;
           case NFTA_SET_DATA_TYPE: r.DataType = Be32(a); break;
           case NFTA_SET_TIMEOUT: r.Timeout = Be64(a); break;
           case NFTA_SET_USERDATA: r.Typeof = TypeofFromUserData(bytesOf(a)); break;
           case NFTA_SET_EXPR: counter(a); break;
           // A set's expressions come singly in NFTA_SET_EXPR or as a list here; a counter in
           // either marks the set.
           case NFTA_SET_EXPRESSIONS:
             ok = ForEachNested(a, [&](const nlattr* e) {
                    if (AttrType(e) == NFTA_LIST_ELEM) counter(e);
                  }) && ok;
             break;
           case NFTA_SET_DESC:
             ok = ForEachNested(a, [&](const nlattr* d) {
                    if (AttrType(d) == NFTA_SET_DESC_SIZE) r.Size = Be32(d);
                    if (AttrType(d) == NFTA_SET_DESC_CONCAT) {
                      ok = ForEachNested(d, [&](const nlattr* field) {
                             if (AttrType(field) != NFTA_LIST_ELEM) return;
                             ok = ForEachNested(field, [&](const nlattr* len) {
                                    if (AttrType(len) == NFTA_SET_FIELD_LEN) {
                                      // Lengths are kept in message order, which AppendElementText
                                      // takes for the order of the key's fields: an address with a
                                      // port gives 4, 2.
                                      if (auto v = Be32(len)) r.FieldLens.push_back(*v);
                                    }
                                  }) && ok;
                           }) && ok;
                    }
                  }) && ok;
             break;
           default: break;
         }
       }) && ok;
  if (!ok) return malformed("attribute length does not fit its message");
  if (!named) return malformed("set record without a name");
  // Sets that rules carry inline have no name of their own to show.
  if (r.Flags & NFT_SET_ANONYMOUS) return std::nullopt;
  sets.push_back(std::move(r));
  return std::nullopt;
}

std::optional<Error> ElementDumpParser::handle(const netlink::Message& m) {
  const auto resId = resIdOf(m);
  if (!resId) return malformed("data message shorter than its nfgenmsg");
  if (!fromNftables(m) || msgType(m) != NFT_MSG_NEWSETELEM) return std::nullopt;
  watch.See(*resId);
  bool ok = true;
  // Each LIST_ELEM is one element; only its flags decide whether it counts,
  // the rest is read only when a sink wants it.
  auto element = [&](const nlattr* elem) {
    if (AttrType(elem) != NFTA_LIST_ELEM) return;
    Element e;
    std::uint32_t flags = 0;
    auto data = [&](std::span<const std::uint8_t>& field, const nlattr* nest) {
      const NestRead<std::span<const std::uint8_t>> read = dataValue(nest);
      field = read.Value;
      ok = read.Whole && ok;
    };
    ok = ForEachNested(elem, [&](const nlattr* a) {
           switch (AttrType(a)) {
             case NFTA_SET_ELEM_FLAGS: flags = Be32(a).value_or(0); break;
             case NFTA_SET_ELEM_KEY:
               if (sink) data(e.Key, a);
               break;
             case NFTA_SET_ELEM_KEY_END:
               if (sink) data(e.KeyEnd, a);
               break;
             case NFTA_SET_ELEM_EXPIRATION: e.Expiration = Be64(a); break;
             case NFTA_SET_ELEM_TIMEOUT: e.Timeout = Be64(a); break;
             case NFTA_SET_ELEM_EXPR:
               if (sink) ok = readExpr(a, e) && ok;
               break;
             case NFTA_SET_ELEM_EXPRESSIONS:
               if (!sink) break;
               ok = ForEachNested(a, [&](const nlattr* x) {
                      if (AttrType(x) == NFTA_LIST_ELEM) ok = readExpr(x, e) && ok;
                    }) && ok;
               break;
             default: break;
           }
         }) && ok;
    if (flags & NFT_SET_ELEM_INTERVAL_END) {
      if (sink) {
        // Copied because e.Key points into this datagram, while the start it belongs to may come
        // in the next.
        lastEnd.assign(e.Key.begin(), e.Key.end());
        lastWasEnd = true;
      }
      return;
    }
    ++count;
    if (!sink) return;
    e.CatchAll = (flags & NFT_SET_ELEM_CATCHALL) != 0;
    // PrevEnd views lastEnd, which stays unchanged while Add runs. Clearing the flag gives an end
    // to one element only, so a start with no end right before it gets an empty PrevEnd.
    if (lastWasEnd) e.PrevEnd = lastEnd;
    lastWasEnd = false;
    sink->Add(e);
  };
  ok = ForEachAttr(m.Payload.data() + sizeof(nfgenmsg), m.Payload.size() - sizeof(nfgenmsg), [&](const nlattr* a) {
         if (AttrType(a) == NFTA_SET_ELEM_LIST_ELEMENTS) ok = ForEachNested(a, element) && ok;
       }) && ok;
  // Judged after all elements: the sink may already hold some from a message that is refused here,
  // so its contents count only once the dump has ended well.
  if (!ok) return malformed("attribute length does not fit its message");
  return std::nullopt;
}

}  // namespace vantrel::nftables
