#!/usr/bin/env python3
"""One SOCKS5 UDP round trip through a proxy on 127.0.0.1.

    socks5_udp.py PROXY_PORT TARGET_IPV4 TARGET_PORT TEXT

Opens a UDP association (no authentication) on the proxy's TCP port, sends
TEXT to the target through the relay and prints the payload of the answer.
Every field of both replies is checked; any mismatch ends with status 1.
"""
import socket
import struct
import sys


def fail(text):
    print("socks5_udp: " + text, file=sys.stderr)
    sys.exit(1)


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            fail("the proxy closed the control connection")
        data += chunk
    return data


def main():
    proxy_port, target, target_port, text = (int(sys.argv[1]), sys.argv[2], int(sys.argv[3]),
                                             sys.argv[4].encode())
    ctl = socket.create_connection(("127.0.0.1", proxy_port), timeout=10)
    ctl.sendall(b"\x05\x01\x00")
    if recv_exact(ctl, 2) != b"\x05\x00":
        fail("method selection refused")

    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    udp.settimeout(10)
    ctl.sendall(b"\x05\x03\x00\x01" + socket.inet_aton("127.0.0.1") +
                struct.pack("!H", udp.getsockname()[1]))
    ver, rep, rsv, atyp = recv_exact(ctl, 4)
    if (ver, rep, rsv) != (5, 0, 0):
        fail("UDP ASSOCIATE answered %d/%d/%d" % (ver, rep, rsv))
    if atyp == 1:
        host = socket.inet_ntoa(recv_exact(ctl, 4))
    elif atyp == 4:
        host = socket.inet_ntop(socket.AF_INET6, recv_exact(ctl, 16))
    else:
        fail("relay address of type %d" % atyp)
    (port,) = struct.unpack("!H", recv_exact(ctl, 2))
    if host in ("0.0.0.0", "::"):
        host = "127.0.0.1"
    relay = (host, port)

    header = b"\x00\x00\x00\x01" + socket.inet_aton(target) + struct.pack("!H", target_port)
    udp.sendto(header + text, relay)
    try:
        data, source = udp.recvfrom(65535)
    except socket.timeout:
        fail("no answer through the relay within 10 s")
    if source[:2] != relay:
        fail("answer from %s, not from the relay %s" % (source, relay))
    if data[:len(header)] != header:
        fail("answer header %r, expected %r" % (data[:len(header)], header))
    sys.stdout.write(data[len(header):].decode(errors="replace"))
    ctl.close()


main()
