#!/usr/bin/env python3
# set.py N: an nft script making table inet t with set s of N IPv4
# addresses (10.0.0.0 up) and a declared size of 2N, added 20,000 at a time
# so that no one command line grows past what nft reads comfortably.
import sys

n = int(sys.argv[1])
print("table inet t {\n  set s {\n    type ipv4_addr\n    size %d\n  }\n}" % (2 * n))
for s in range(0, n, 20000):
    print("add element inet t s { %s }" % ", ".join(
        "10.%d.%d.%d" % ((i >> 16) & 255, (i >> 8) & 255, i & 255) for i in range(s, min(n, s + 20000))))
