"""Prints the cipher suite of every TLS ServerHello that a server on PORT sends, as seen on this host's
interfaces: one JSON line {"clientPort", "version", "cipher"} each. Runs inside a test host (root, a
packet socket) until SECONDS have passed or it is ended. Usage: hello_sniff.py PORT SECONDS"""

import json
import select
import signal
import socket
import struct
import sys
import time

SUITES = {0x1301: "TLS_AES_128_GCM_SHA256", 0x1302: "TLS_AES_256_GCM_SHA384",
          0x1303: "TLS_CHACHA20_POLY1305_SHA256", 0xC02B: "ECDHE-ECDSA-AES128-GCM-SHA256",
          0xC02C: "ECDHE-ECDSA-AES256-GCM-SHA384", 0xCCA9: "ECDHE-ECDSA-CHACHA20-POLY1305"}


def server_hello(payload):
    """(version, suite) of a ServerHello at the start of `payload`, or None."""
    if len(payload) < 5 + 4 + 2 + 32 + 1 or payload[0] != 0x16 or payload[5] != 2:
        return None
    p = 5 + 4 + 2 + 32
    sid = payload[p]
    p += 1 + sid
    if len(payload) < p + 3:
        return None
    suite = struct.unpack("!H", payload[p:p + 2])[0]
    p += 3  # suite and compression method
    version = "TLSv1.2"
    if len(payload) >= p + 2:
        end = min(len(payload), p + 2 + struct.unpack("!H", payload[p:p + 2])[0])
        p += 2
        while p + 4 <= end:
            kind, size = struct.unpack("!HH", payload[p:p + 4])
            if kind == 0x002B and size == 2 and payload[p + 4:p + 6] == b"\x03\x04":
                version = "TLSv1.3"
            p += 4 + size
    return version, suite


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    port, seconds = int(sys.argv[1]), float(sys.argv[2])
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
    deadline = time.time() + seconds
    while time.time() < deadline:
        ready, _, _ = select.select([sock], [], [], 0.2)
        if not ready:
            continue
        data, meta = sock.recvfrom(65536)
        if meta[2] == socket.PACKET_OUTGOING or len(data) < 20 or data[9] != 6:
            continue
        ihl = (data[0] & 15) * 4
        sport, dport = struct.unpack("!HH", data[ihl:ihl + 4])
        if sport != port:
            continue
        off = ihl + (data[ihl + 12] >> 4) * 4
        found = server_hello(data[off:])
        if found:
            print(json.dumps({"clientPort": dport, "version": found[0],
                              "cipher": SUITES.get(found[1], "0x%04X" % found[1])}), flush=True)


if __name__ == "__main__":
    main()
