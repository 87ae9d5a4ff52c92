/* The reference: one nf_tables element dump of one set over raw netlink,
   counting the elements without NFT_SET_ELEM_INTERVAL_END and storing
   nothing. One recv per datagram into a buffer of -b bytes (default 65536):
   the kernel fills each dump datagram up to the receive size last used
   (at most 32 KiB), and restarts its walk of the set at each one, so the
   buffer decides how often it walks.
   Usage: nft_raw_dump [-q] [-b BYTES] FAMILY TABLE SET   (FAMILY a number,
   e.g. 1 for inet); prints the count, and with -v the datagrams. */
#include <arpa/inet.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int put(unsigned char *at, int type, const char *s) {
  int len = 4 + (int)strlen(s) + 1;
  struct nlattr *a = (void *)at;
  a->nla_len = len;
  a->nla_type = type;
  memcpy(at + 4, s, strlen(s) + 1);
  return (len + 3) & ~3;
}

int main(int argc, char **argv) {
  int verbose = 0, i = 1;
  size_t size = 65536;
  for (; i < argc && argv[i][0] == '-'; i++) {
    if (!strcmp(argv[i], "-b") && i + 1 < argc) size = strtoul(argv[++i], NULL, 10);
    else if (!strcmp(argv[i], "-v")) verbose = 1;
  }
  if (argc - i != 3) {
    fprintf(stderr, "usage: %s [-v] [-b BYTES] FAMILY TABLE SET\n", argv[0]);
    return 2;
  }
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (fd < 0) { perror("socket"); return 1; }
  struct sockaddr_nl sa = {.nl_family = AF_NETLINK};
  if (bind(fd, (void *)&sa, sizeof sa) < 0) { perror("bind"); return 1; }
  unsigned char req[600] = {0};
  struct nlmsghdr *nh = (void *)req;
  nh->nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETSETELEM;
  nh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP;
  nh->nlmsg_seq = 1;
  struct nfgenmsg *g = (void *)(req + 16);
  g->nfgen_family = (unsigned char)atoi(argv[i]);
  int len = 20;
  len += put(req + len, NFTA_SET_ELEM_LIST_TABLE, argv[i + 1]);
  len += put(req + len, NFTA_SET_ELEM_LIST_SET, argv[i + 2]);
  nh->nlmsg_len = len;
  if (send(fd, req, len, 0) < 0) { perror("send"); return 1; }
  unsigned char *buf = malloc(size);
  long count = 0, datagrams = 0;
  for (;;) {
    ssize_t n = recv(fd, buf, size, 0);
    if (n < 0) { perror("recv"); return 1; }
    datagrams++;
    for (struct nlmsghdr *m = (void *)buf; NLMSG_OK(m, n); m = NLMSG_NEXT(m, n)) {
      if (m->nlmsg_type == NLMSG_DONE) goto done;
      if (m->nlmsg_type == NLMSG_ERROR) {
        int e = *(int *)NLMSG_DATA(m);
        if (e) { fprintf(stderr, "error %d\n", e); return 1; }
        goto done;
      }
      unsigned char *p = (unsigned char *)NLMSG_DATA(m) + 4;
      int left = (int)m->nlmsg_len - 20;
      while (left >= 4) {
        struct nlattr *a = (void *)p;
        if (a->nla_len < 4 || a->nla_len > left) break;
        if ((a->nla_type & NLA_TYPE_MASK) == NFTA_SET_ELEM_LIST_ELEMENTS) {
          unsigned char *q = p + 4;
          int inner = a->nla_len - 4;
          while (inner >= 4) {
            struct nlattr *el = (void *)q;
            if (el->nla_len < 4 || el->nla_len > inner) break;
            unsigned int flags = 0;
            unsigned char *r = q + 4;
            int rl = el->nla_len - 4;
            while (rl >= 4) {
              struct nlattr *f = (void *)r;
              if (f->nla_len < 4 || f->nla_len > rl) break;
              if ((f->nla_type & NLA_TYPE_MASK) == NFTA_SET_ELEM_FLAGS && f->nla_len == 8)
                flags = ntohl(*(unsigned int *)(r + 4));
              int step = (f->nla_len + 3) & ~3;
              r += step; rl -= step;
            }
            if (!(flags & NFT_SET_ELEM_INTERVAL_END)) count++;
            int step = (el->nla_len + 3) & ~3;
            q += step; inner -= step;
          }
        }
        int step = (a->nla_len + 3) & ~3;
        p += step; left -= step;
      }
    }
  }
done:
  printf("%ld\n", count);
  if (verbose) fprintf(stderr, "datagrams %ld\n", datagrams);
  free(buf);
  close(fd);
  return 0;
}
