#!/usr/bin/env python3
"""Writes the seed datagrams for the ipset_reply fuzz target into corpus/.

Hand-built replies always; with --kernel (root, run under `unshare -n`) also
replies captured from the real kernel for a few small sets.
"""
import os
import socket
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")
SEQ, PORT = 7, 4242
LIST = (6 << 8) | 7
MULTI, DUMP_INTR, NESTED = 0x2, 0x10, 0x8000
DONE, ERROR = 3, 2


def pad(b):
    return b + b"\0" * (-len(b) % 4)


def attr(t, payload):
    return pad(struct.pack("=HH", 4 + len(payload), t) + payload)


def nest(t, *children):
    return attr(t | NESTED, b"".join(children))


def message(t, flags, payload, seq=SEQ, port=PORT):
    return pad(struct.pack("=IHHII", 16 + len(payload), t, flags, seq, port) + payload)


def member(i):
    return nest(7, nest(1, attr(1 | 0x4000, struct.pack(">I", 0x0A000000 + i))))


def set_message(name, members, flags=MULTI):
    payload = (b"\x02\0\0\0" + attr(1, b"\x06") + attr(2, name + b"\0") + attr(3, b"hash:ip\0")
               + attr(4, b"\x06") + attr(5, b"\x02") + nest(7, attr(24, struct.pack(">I", members)))
               + nest(8, *[member(i) for i in range(members)]))
    return message(LIST, flags, payload)


def be32(t, v):
    return attr(t | 0x4000, struct.pack(">I", v))


def header_message(name, typename, *data, flags=MULTI):
    """A header-only message: what a dump with IPSET_FLAG_LIST_HEADER sends per set."""
    payload = (b"\x02\0\0\0" + attr(1, b"\x06") + attr(2, name + b"\0") + attr(3, typename + b"\0")
               + attr(4, b"\x03") + attr(5, b"\x02") + nest(7, *data))
    return message(LIST, flags, payload)


def ipv4(t, v):
    return nest(t, be32(1, v))


def members_only(name, members):
    """A later message of a set spread over several: name and members, no header."""
    payload = b"\x02\0\0\0" + attr(1, b"\x06") + attr(2, name + b"\0") + nest(8, *[member(i) for i in range(members)])
    return message(LIST, MULTI, payload)


def be64(t, v):
    return attr(t | 0x4000, struct.pack(">Q", v))


def member_message(name, *members):
    """A set with counters, timeout and comments: members with every kind of attribute."""
    payload = (b"\x02\0\0\0" + attr(1, b"\x06") + attr(2, name + b"\0") + attr(3, b"hash:ip,port,net\0")
               + attr(4, b"\x03") + attr(5, b"\x02") + nest(7, be32(6, 600), be32(8, (1 << 3) | (1 << 4) | (1 << 6)))
               + nest(8, *[nest(7, *m) for m in members]))
    return message(LIST, MULTI, payload)


def member_attrs():
    v6 = bytes.fromhex("20010db8000000000000000000000001")
    return member_message(
        b"m",
        [ipv4(1, 0xC0000201), attr(4 | 0x4000, struct.pack(">H", 80)), attr(7, b"\x06"), ipv4(20, 0xC6336400),
         attr(21, b"\x18"), be32(6, 30), be64(24, 7), be64(23, 900), attr(26, b"note\0"),
         be64(27, 0x10000000FF), be32(28, 0x10002), attr(29 | 0x4000, struct.pack(">H", 3)), be32(8, 1 << 2)],
        [nest(1, attr(2 | 0x4000, v6)), attr(3, b"\x40"), attr(17, b"\x02\xab\xcd\0\0\x1f"), attr(23, b"eth0\0"),
         be32(10, 42), be32(6, 0), be64(24, 0), be64(23, 0), be32(8, 1 << 1)],
        [attr(18, b"inner\0"), be64(24, 7), be64(23, 1)])


def done(code=0):
    return message(DONE, MULTI, struct.pack("=i", code))


def error(code):
    return message(ERROR, 0, struct.pack("=i", code) + message(LIST, 1, b"", port=0))


def write(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


def kernel_dump(extra=b""):
    """One LIST dump of the current network namespace, datagrams joined;
    extra attributes (a set name, the header-only flag) narrow it."""
    s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW | socket.SOCK_CLOEXEC, 12)
    s.bind((0, 0))
    body = struct.pack("=BBH", 16, 0, 0) + attr(1, b"\x06") + extra
    s.send(struct.pack("=IHHII", 16 + len(body), LIST, 0x305, SEQ, 0) + body)
    out = b""
    while True:
        d = s.recv(65536)
        out += d
        off = 0
        while off + 16 <= len(d):
            length, t = struct.unpack_from("=IH", d, off)
            if t in (DONE, ERROR):
                return out
            off += (length + 3) & ~3


def main():
    os.makedirs(OUT, exist_ok=True)
    write("two_sets", set_message(b"a", 3) + set_message(b"b", 0) + done())
    write("spread_set", set_message(b"big", 4) + set_message(b"big", 5) + done())
    write("single", set_message(b"only", 2, flags=0))
    write("interrupted", set_message(b"a", 1, flags=MULTI | DUMP_INTR) + done())
    write("eperm", error(-1))
    write("ipset_error", error(-4097))
    write("done_bare", set_message(b"x", 1) + message(DONE, MULTI, b""))
    write("header_dump",
          header_message(b"h", b"hash:ip", be32(18, 1024), be32(19, 65536), be32(6, 600), be32(25, 2),
                         be32(26, 4242), be32(24, 70000))
          + header_message(b"b", b"bitmap:ip", ipv4(1, 0x0A000000), ipv4(2, 0x0A00FFFF), attr(20, b"\x18"),
                           be32(24, 3), be32(26, 200))
          + header_message(b"p", b"bitmap:port", attr(4 | 0x4000, struct.pack(">H", 1)),
                           attr(5 | 0x4000, struct.pack(">H", 1024)), be32(6, 7200), be32(24, 2))
          + header_message(b"l", b"list:set", be32(23, 8), be32(25, 1))
          + done())
    write("named_set", set_message(b"p", 3) + members_only(b"p", 2) + done())
    write("named_enoent", error(-2) + error(-2))
    write("member_attrs", member_attrs() + done())
    if "--kernel" in sys.argv or "--members" in sys.argv:
        subprocess.run(
            "ipset flush; ipset destroy; ipset create hits hash:ip counters timeout 600 comment skbinfo;"
            "ipset add hits 192.0.2.1 timeout 0 packets 5 bytes 300 comment x skbmark 0x10/0xff skbprio 1:2 skbqueue 3;"
            "ipset add hits 192.0.2.2 timeout 30; ipset create pn hash:ip,port,net family inet6 counters;"
            "ipset add pn 2001:db8::1,tcp:22,2001:db8:1::/48 nomatch; ipset add pn 2001:db8::1,ipv6-icmp:128/0,2001:db8:2::/64;"
            "ipset create ifs hash:net,iface counters; ipset add ifs 10.0.0.0/8,physdev:br0",
            shell=True, check=True)
        write("kernel_members", kernel_dump())
    if "--kernel" in sys.argv:
        run = lambda c: subprocess.run(c, shell=True, check=True)
        run("ipset flush; ipset destroy; ipset create web hash:ip; ipset add web 192.0.2.1;"
            "ipset add web 192.0.2.2; ipset create nets hash:net family inet6;"
            "ipset add nets 2001:db8::/32; ipset create both list:set; ipset add both web;"
            "ipset create ports bitmap:port range 1-1024 timeout 600; ipset add ports 22;"
            "ipset create hosts bitmap:ip range 10.0.0.0/16 netmask 24; ipset add hosts 10.0.1.0")
        write("kernel_dump", kernel_dump())
        write("kernel_headers", kernel_dump(be32(6, 1 << 2)))  # IPSET_FLAG_LIST_HEADER
        write("kernel_named", kernel_dump(attr(2, b"ports\0")))
        write("kernel_named_enoent", kernel_dump(attr(2, b"missing\0")))


if __name__ == "__main__":
    main()
