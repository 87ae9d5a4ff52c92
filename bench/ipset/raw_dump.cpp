// The floor of a scrape: one ipset LIST dump over a bare netlink socket, one
// reused buffer, every set's entries counted and nothing kept but the last
// set's name. The kernel sends each set's messages back to back, so a new
// name starts a new set.
//   ipset_raw_dump         full dump, counts the member containers
//   ipset_raw_dump -H      header-only dump, sums each set's element count
// Add -q to print only the totals (on standard error), as the benchmarks do;
// they end with the processor time the dump took, cpu_us.

#include <arpa/inet.h>
#include <linux/netfilter/ipset/ip_set.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

alignas(nlmsghdr) unsigned char buffer[65536];

// Calls f(type, payload, payloadLength) for each whole attribute in [p, p+len).
template <typename F>
void eachAttr(const unsigned char* p, long len, F&& f) {
  while (len >= static_cast<long>(NLA_HDRLEN)) {
    nlattr a;
    std::memcpy(&a, p, sizeof a);
    if (a.nla_len < NLA_HDRLEN || a.nla_len > len) return;
    f(a.nla_type, p + NLA_HDRLEN, static_cast<long>(a.nla_len - NLA_HDRLEN));
    const long step = NLA_ALIGN(a.nla_len);
    p += step;
    len -= step;
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool header = false, quiet = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-H") header = true;
    else if (arg == "-q") quiet = true;
    else {
      std::fprintf(stderr, "usage: %s [-H] [-q]\n", argv[0]);
      return 2;
    }
  }
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::perror("netlink socket");
    return 1;
  }

  alignas(nlmsghdr) unsigned char req[36] = {};
  auto* nh = reinterpret_cast<nlmsghdr*>(req);
  nh->nlmsg_len = header ? 36 : 28;
  nh->nlmsg_type = (NFNL_SUBSYS_IPSET << 8) | IPSET_CMD_LIST;
  nh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP;
  nh->nlmsg_seq = 1;
  reinterpret_cast<nfgenmsg*>(req + 16)->nfgen_family = AF_NETLINK;
  auto* proto = reinterpret_cast<nlattr*>(req + 20);
  proto->nla_len = 5;
  proto->nla_type = IPSET_ATTR_PROTOCOL;
  req[24] = IPSET_PROTOCOL;
  if (header) {
    auto* flags = reinterpret_cast<nlattr*>(req + 28);
    flags->nla_len = 8;
    flags->nla_type = IPSET_ATTR_FLAGS | NLA_F_NET_BYTEORDER;
    const std::uint32_t v = htonl(IPSET_FLAG_LIST_HEADER);
    std::memcpy(req + 32, &v, sizeof v);
  }
  if (::send(fd, req, nh->nlmsg_len, 0) < 0) {
    std::perror("netlink send");
    return 1;
  }

  char name[IPSET_MAXNAMELEN] = {};
  long sets = 0, messages = 0;
  std::uint64_t count = 0, total = 0;
  auto endSet = [&] {
    if (sets > 0 && !quiet) std::printf("%s %llu\n", name, static_cast<unsigned long long>(count));
  };
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0) {
      std::perror("netlink receive");
      return 1;
    }
    int left = static_cast<int>(got);
    for (auto* m = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(m, left); m = NLMSG_NEXT(m, left)) {
      if (m->nlmsg_type == NLMSG_DONE) goto done;
      if (m->nlmsg_type == NLMSG_ERROR) {
        int err;
        std::memcpy(&err, NLMSG_DATA(m), sizeof err);
        if (err == 0) goto done;
        std::fprintf(stderr, "kernel error %d\n", -err);
        return 1;
      }
      ++messages;
      const auto* p = static_cast<const unsigned char*>(NLMSG_DATA(m)) + sizeof(nfgenmsg);
      const long len = static_cast<long>(m->nlmsg_len) - NLMSG_HDRLEN - static_cast<long>(sizeof(nfgenmsg));
      std::uint64_t here = 0;
      std::string_view setName;
      eachAttr(p, len, [&](std::uint16_t type, const unsigned char* payload, long size) {
        if (type == IPSET_ATTR_SETNAME) {
          setName = std::string_view(reinterpret_cast<const char*>(payload), static_cast<std::size_t>(size));
          setName = setName.substr(0, setName.find('\0'));
        } else if (header && type == (IPSET_ATTR_DATA | NLA_F_NESTED)) {
          eachAttr(payload, size, [&](std::uint16_t t, const unsigned char* v, long n) {
            if ((t & NLA_TYPE_MASK) != IPSET_ATTR_ELEMENTS || n != 4) return;
            std::uint32_t e;
            std::memcpy(&e, v, sizeof e);
            here += ntohl(e);
          });
        } else if (!header && type == (IPSET_ATTR_ADT | NLA_F_NESTED)) {
          eachAttr(payload, size, [&](std::uint16_t t, const unsigned char*, long) {
            if (t == (IPSET_ATTR_DATA | NLA_F_NESTED)) ++here;
          });
        }
      });
      if (sets == 0 || setName != name) {
        endSet();
        ++sets;
        count = 0;
        const std::size_t n = std::min(setName.size(), sizeof name - 1);
        std::memcpy(name, setName.data(), n);
        name[n] = '\0';
      }
      count += here;
      total += here;
    }
  }
done:
  endSet();
  // Its own processor time, kernel side included, for comparisons that the
  // machine's load does not blur.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const long cpuMicros = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000L + usage.ru_utime.tv_usec +
                         usage.ru_stime.tv_usec;
  std::fprintf(stderr, "sets=%ld messages=%ld entries=%llu cpu_us=%ld\n", sets, messages,
               static_cast<unsigned long long>(total), cpuMicros);
  ::close(fd);
  return 0;
}
