#!/usr/bin/env python3
# Captures small real nf_tables replies for the parser tests and the fuzz
# seeds. Run as root; it makes its own network namespace:
#   unshare -n python3 tests/nftables/capture_replies.py
# Every message's sequence number becomes 1 and its port id 0x1234, so the
# tests can make their parsers for those.
import os, socket, struct, subprocess, sys

here = os.path.dirname(os.path.abspath(__file__))
out_dirs = [os.path.join(here, 'replies'), os.path.join(here, '..', '..', 'fuzz', 'nft_reply', 'corpus')]
NFTABLES = 10
GETSET, GETSETELEM, GETGEN = 10, 13, 16
SEQ, PORT = 1, 0x1234

def attr(t, data):
    n = 4 + len(data)
    return struct.pack('=HH', n, t) + data + b'\0' * ((4 - n % 4) % 4)

def request(msg, family, attrs=b'', flags=0x301):
    body = struct.pack('BBH', family, 0, 0) + attrs
    return struct.pack('=IHHII', 16 + len(body), (NFTABLES << 8) | msg, flags, SEQ, 0) + body

def exchange(req):
    s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 12)
    s.bind((0, 0))
    s.send(req)
    out = b''
    while True:
        d = bytearray(s.recv(65536))
        i, done, single = 0, False, False
        while i + 16 <= len(d):
            n, t, f, _, _ = struct.unpack_from('=IHHII', d, i)
            struct.pack_into('=II', d, i + 8, SEQ, PORT)
            if t in (2, 3) or not f & 2:
                done = True
            i += (n + 3) & ~3
        out += bytes(d)
        if done:
            return out

def save(name, data):
    for d in out_dirs:
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, name), 'wb') as f:
            f.write(data)

def nft(text):
    subprocess.run(['nft', '-f', '-'], input=text.encode(), check=True)

def elements(family, table, set_):
    return exchange(request(GETSETELEM, family, attr(1, table.encode() + b'\0') + attr(2, set_.encode() + b'\0')))

nft('''
table inet t {
  set plain { type ipv4_addr; size 100; counter; elements = { 10.0.0.1 counter packets 5 bytes 300, 10.0.0.2 } }
  set nets { type ipv6_addr; flags interval; elements = { 2001:db8::/32, ::1-::5 } }
  set ranges { type ipv4_addr; flags interval; elements = { 10.0.0.0/8, 192.168.1.1-192.168.1.9, 172.16.0.1 } }
  set pairs { type ipv4_addr . inet_service; flags interval; elements = { 10.0.0.0/24 . 80-90, 10.1.1.1 . 22 } }
  set svc { typeof ip saddr . tcp dport; elements = { 1.2.3.4 . 443 } }
  set temp { type ether_addr; flags timeout; timeout 1h; elements = { aa:bb:cc:dd:ee:01, aa:bb:cc:dd:ee:02 timeout 30s } }
  map ports { type inet_service : ipv4_addr; elements = { 80 : 10.0.0.1, * : 10.0.0.2 } }
  map verdicts { type ifname : verdict; elements = { "lo" : accept } }
  chain c { ip saddr { 1.1.1.1, 2.2.2.2 } accept; ip saddr @plain counter; }
}
''')
gen = exchange(request(GETGEN, 0, flags=1))
save('gen', gen)
save('sets', exchange(request(GETSET, 0)))
save('elements_plain', elements(1, 't', 'plain'))
save('elements_ranges', elements(1, 't', 'ranges'))
save('elements_pairs', elements(1, 't', 'pairs'))
save('elements_temp', elements(1, 't', 'temp'))
save('elements_ports', elements(1, 't', 'ports'))
save('elements_missing', elements(1, 't', 'missing'))
