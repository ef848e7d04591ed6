#!/usr/bin/env python3
"""Benchmark of one TCP stream through a Kelmor tunnel: the engine's side
(bench/kelmor_stream_bench: login, the tunnel's drive task, its lwIP stack, the
data cipher) -> the Kelmor test gateway (tests/peers/kelmor) -> its TUN
device -> the kernel's TCP, with and without an added delay, against the
limit the stack's 64 KiB receive and send windows set (65,535 bytes per round
trip), and the engine side's CPU time per byte moved.

    bench/kelmor_bench.py [--build build/release] [--rounds 5] [--mib 64] [--delayed-mib 16]
                          [--delay-ms 20] [--method aes]

It re-executes itself in a network namespace of its own (`unshare -n`), where
the gateway makes its TUN device (10.0.0.1 on the kernel's side) and a small
server of this script on 10.0.0.1 sinks, sources or echoes bytes. The delay
is netem on the TUN device (`tc qdisc add dev kz0 root netem delay ...`)
where the kernel has netem, else the gateway's own -delay, which holds every
packet from the TUN device for that long before sending it to the client: either way it is added once per
round trip. Every round measures the round-trip time (median of 200 one-byte
echoes), an upload (client -> kernel) and a download (kernel -> client), each
a fresh process and a fresh tunnel; the table gives the median of the rounds.
Not run by the test command: the figures depend on the machine and its
load. Run as root.
"""

import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
NETNS_FLAG = "ZORVIK_KELMOR_BENCH_NETNS"
TUN, KERNEL_IP = "kz0", "10.0.0.1"
WINDOW = 65535


class Target(threading.Thread):
    """The kernel's end on 10.0.0.1: UP (sink, answers "OK <count>"), DOWN <n>
    (source), ECHO."""

    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((KERNEL_IP, 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]

    def run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    @staticmethod
    def serve(conn):
        with conn:
            line = b""
            while not line.endswith(b"\n"):
                b = conn.recv(1)
                if not b:
                    return
                line += b
            words = line.split()
            if words[0] == b"UP":
                buf = bytearray(1 << 20)
                count = 0
                while True:
                    n = conn.recv_into(buf)
                    if n == 0:
                        break
                    count += n
                conn.sendall(f"OK {count}\n".encode())
            elif words[0] == b"DOWN":
                left = int(words[1])
                chunk = memoryview(bytes(1 << 20))
                while left > 0:
                    n = min(left, len(chunk))
                    conn.sendall(chunk[:n])
                    left -= n
                conn.shutdown(socket.SHUT_WR)
                while conn.recv(4096):
                    pass
            else:
                while True:
                    b = conn.recv(65536)
                    if not b:
                        return
                    conn.sendall(b)

    def close(self):
        self.sock.close()


class Gateway:
    def __init__(self, peer, tag, delay_ms, prefer_netem):
        self.via = "none"
        argv = [peer, "-tag", str(tag), "-tun", TUN, "-user", "bench:bench-pw:"]
        netem = False
        if delay_ms and prefer_netem:
            netem = True
        self.proc = subprocess.Popen(argv + ([] if netem or not delay_ms else ["-delay", f"{delay_ms}ms"]),
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("LISTEN "):
            raise SystemExit(f"gateway did not start: {line!r}")
        self.port = int(line.split()[1])
        if delay_ms:
            self.via = "gateway -delay"
        if netem:
            r = subprocess.run(["tc", "qdisc", "add", "dev", TUN, "root", "netem", "delay", f"{delay_ms}ms"],
                               capture_output=True)
            if r.returncode == 0:
                self.via = "netem"
            else:
                # No netem in this kernel: the gateway holds the packets instead.
                self.stop()
                self.__init__(peer, tag, delay_ms, False)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        for _ in range(100):
            if subprocess.run(["ip", "link", "show", TUN], capture_output=True).returncode != 0:
                break
            time.sleep(0.05)


def cpu_of(pid):
    """User+sys CPU seconds a process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure(driver, gw, target, mode, amount, method):
    before = cpu_of(gw.proc.pid)
    r = subprocess.run([driver, str(gw.port), f"{KERNEL_IP}:{target.port}", mode, str(amount), method],
                       capture_output=True, timeout=600)
    if r.returncode != 0:
        raise SystemExit(f"{mode} failed: {r.stderr.decode().strip()}")
    out = json.loads(r.stdout.decode())
    out["gateway_cpu_seconds"] = cpu_of(gw.proc.pid) - before
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build/release"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--mib", type=int, default=64, help="bytes per transfer without delay (MiB)")
    ap.add_argument("--delayed-mib", type=int, default=16, help="bytes per transfer with the delay (MiB)")
    ap.add_argument("--delay-ms", type=int, default=20)
    ap.add_argument("--method", default="aes", choices=["none", "xor", "aes"])
    args = ap.parse_args()
    if os.environ.get(NETNS_FLAG) != "1":
        os.execvp("unshare", ["unshare", "-n", "env", f"{NETNS_FLAG}=1", sys.executable] + sys.argv)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    driver = os.path.join(args.build, "bench", "kelmor_stream_bench")
    peer = os.path.join(args.build, "tests", "peers", "kelmor", "bin", "kelmor_peer")
    if not os.path.exists(peer):
        peer = os.path.join(ROOT, "build", "debug-asan", "tests", "peers", "kelmor", "bin", "kelmor_peer")
    tag = int(subprocess.run([driver, "tag"], capture_output=True, check=True).stdout)

    rows = []
    for delay in (0, args.delay_ms):
        gw = Gateway(peer, tag, delay, prefer_netem=True)
        target = Target()
        target.start()
        amount = (args.delayed_mib if delay else args.mib) << 20
        got = {"rtt": [], "up": [], "down": [], "up_cpu": [], "down_cpu": [], "up_gw": [], "down_gw": []}
        try:
            for _ in range(args.rounds):
                got["rtt"].append(measure(driver, gw, target, "rtt", 200, args.method)["rtt_ms"])
                for mode in ("up", "down"):
                    m = measure(driver, gw, target, mode, amount, args.method)
                    if m["bytes"] != amount:
                        raise SystemExit(f"{mode}: moved {m['bytes']} of {amount} bytes")
                    got[mode].append(m["bytes"] / m["seconds"] / (1 << 20))
                    got[mode + "_cpu"].append(m["cpu_seconds"] / m["bytes"] * 1e9)
                    got[mode + "_gw"].append(m["gateway_cpu_seconds"] / m["bytes"] * 1e9)
        finally:
            target.close()
            gw.stop()
        rtt = statistics.median(got["rtt"])
        limit = WINDOW / (rtt / 1000) / (1 << 20)
        for mode, name in (("up", "upload (engine -> kernel)"), ("down", "download (kernel -> engine)")):
            rate = statistics.median(got[mode])
            rows.append((f"{delay} ms ({gw.via})" if delay else "none", name, amount >> 20, rtt, rate,
                         limit, rate / limit * 100, statistics.median(got[mode + "_cpu"]),
                         statistics.median(got[mode + "_gw"])))

    print(f"Kelmor tunnel, one TCP stream, data method {args.method}, median of {args.rounds} rounds\n")
    print("| added delay | direction | MiB per transfer | RTT (ms) | throughput (MiB/s) "
          "| 64 KiB / RTT (MiB/s) | of the limit | engine CPU (ns/byte) | gateway CPU (ns/byte) |")
    print("|---|---|---|---|---|---|---|---|---|")
    for d, name, mib, rtt, rate, limit, share, cpu, gw_cpu in rows:
        print(f"| {d} | {name} | {mib} | {rtt:.3f} | {rate:.1f} | {limit:.1f} | {share:.0f} % | {cpu:.1f} "
              f"| {gw_cpu:.1f} |")


if __name__ == "__main__":
    main()
