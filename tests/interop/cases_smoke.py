"""The engine as a user starts it: it serves both ports, the proxy mode and
a line switch take effect, and Ctrl-C frees every port."""

from harness import ENGINE_SOCKETS, case, check, curl, engine_sockets, listening, via


@case
def smoke_start_serve_stop(c):
    origin = c.origin()
    engine = c.engine(["IP-CIDR,127.0.0.1/32,DIRECT"],
                      {"stream": {"type": "socks5", "relay": {"type": "tcp", "addr": "127.0.0.1:9"}}})
    engine.started()
    check(engine_sockets() == ENGINE_SOCKETS, f"sockets: {listening()}")
    for front in ("socks5h", "socks5", "socks4", "http", "connect"):
        rc, body, err = curl(via(front) + [origin.url("hello")], limit=20)
        check(rc == 0 and body == b"hello\n", f"{front}: rc {rc} body {body!r} {err}")
    engine.stop()
    check(engine_sockets() == [], f"sockets left after the stop: {listening()}")
