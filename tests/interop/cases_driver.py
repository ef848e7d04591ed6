"""The engine driver as a new user meets it: what it says when an input is
wrong (the file, the result code in words, the engine's own reason), how it
ends when the engine ends its run by itself, and a clean stop when whatever
read its output is gone."""

import json
import os
import signal
import subprocess
import time

from harness import (ENGINE_SOCKETS, HTTP_PORT, TOKEN, case, check, child_pid, encipher_settings,
                     engine_sockets, line_microsocks, listening)

SOCKS5_LINE = {"stream": {"type": "socks5", "relay": {"type": "tcp", "addr": "127.0.0.1:9"}}}


def good_inputs(c):
    """A working set of the driver's three files in the case's folder, as
    dicts the cases change before writing them."""
    rpath = c.file("data")
    os.makedirs(os.path.join(rpath, "acl"), exist_ok=True)
    with open(os.path.join(rpath, "acl", "main.acl"), "w") as f:
        f.write("[Rule]\nFINAL,PROXY\n")
    env = {"host": "https://127.0.0.1:9", "rpath": rpath, "token": TOKEN.decode(),
           "user": {"uid": 7, "flow": 100, "pflow": 0},
           "device": {"did": "d", "host": "h", "version": "v", "app_version": "a",
                      "app_sign": None, "platform": "linux"}}
    config = {"log": {"level": "d", "output": "c"},
              "dns": {"platform": {"secure": "s", "bare": "b"}},
              "acl": {"main_rule_name": "main.acl"}}
    outbound = {"id": 5, "tag": "t", "type": "share",
                "settings": encipher_settings(json.dumps(SOCKS5_LINE))}
    return env, config, outbound


def write_json(c, name, value):
    with open(c.file(name), "w") as f:
        f.write(value if isinstance(value, str) else json.dumps(value))
    return c.file(name)


def run_driver(c, argv, limit=60):
    r = subprocess.run([c.program("engine")] + argv, capture_output=True, text=True,
                       stdin=subprocess.DEVNULL, timeout=limit)
    return r.returncode, r.stdout, r.stderr


def without(record, key):
    return {k: v for k, v in record.items() if k != key}


@case
def driver_says_what_is_wrong_with_its_input(c):
    """Each refusal names the input and the reason: usage errors and unreadable
    files end with 2, set-up and start refusals with 1 and the result code
    said in words, with the engine's own reason where it has one."""
    missing = c.file("no-such-file.json")

    def refuse_env(env, config, outbound):
        return without(env, "token"), config, outbound

    def refuse_config(env, config, outbound):
        return env, without(config, "dns"), outbound

    def no_rule_file(env, config, outbound):
        return env, dict(config, acl={"main_rule_name": "absent.acl"}), outbound

    def refuse_record(env, config, outbound):
        return env, config, without(outbound, "tag")

    def plain_settings(env, config, outbound):
        return env, config, dict(outbound, settings=json.dumps(SOCKS5_LINE))

    def bad_method(env, config, outbound):
        line = {"stream": {"type": "shadowsocks", "method": "rc4", "password": "p",
                           "relay": {"type": "tcp", "addr": "127.0.0.1:9"}}}
        return env, config, dict(outbound, settings=encipher_settings(json.dumps(line)))

    # (what, argument changes or input changes, status, texts on standard error)
    cases = [
        ("no arguments", [], 2, ["missing --env, --config, --outbound", "usage: zorvik-engine"]),
        ("an unknown argument", ["--bogus"], 2, ["unknown argument '--bogus'"]),
        ("an option without its value", ["--rpath"], 2, ["--rpath needs a value"]),
        ("a missing file", {"--config": missing}, 2,
         [f"cannot read the configuration (--config) '{missing}': No such file or directory"]),
        ("a folder as a file", {"--env": c.workdir}, 2,
         [f"cannot read the environment record (--env) '{c.workdir}': is a folder"]),
        ("a record without its token", refuse_env, 1,
         ["set-up failed (-1): the environment record is not one", "`token`"]),
        ("a configuration without dns", refuse_config, 1,
         ["set-up failed (3): the configuration is not one", "`dns`"]),
        ("a main rule file that is not there", no_rule_file, 1,
         ["set-up failed (1): the routing context could not be built: load main rule failed!",
          "the main one is 'absent.acl'"]),
        ("a line record without its tag", refuse_record, 1,
         ["start failed (3): the line record is not one", "`tag`"]),
        ("plain settings", plain_settings, 1,
         ["start failed (100): its settings cannot be deciphered with the record's token",
          "these settings are plain JSON"]),
        ("an unknown Shadowsocks method", bad_method, 1,
         ["start failed (1): the engine refused the line's settings:",
          "bad shadowsocks method 'rc4'"]),
    ]
    for what, change, status, texts in cases:
        env, config, outbound = good_inputs(c)
        paths = {"--env": None, "--config": None, "--outbound": None}
        if callable(change):
            env, config, outbound = change(env, config, outbound)
        paths["--env"] = write_json(c, "env.json", env)
        paths["--config"] = write_json(c, "config.json", config)
        paths["--outbound"] = write_json(c, "outbound.json", outbound)
        if isinstance(change, list):
            argv = change
        else:
            if isinstance(change, dict):
                paths.update(change)
            argv = [a for k, v in paths.items() for a in (k, v)]
        rc, out, err = run_driver(c, argv)
        check(rc == status, f"{what}: status {rc}, expected {status}; stderr: {err}")
        for text in texts:
            check(text in err, f"{what}: no {text!r} in: {err}")
        check("Started|" not in out, f"{what}: the engine started: {out}")
        check(engine_sockets() == [], f"{what}: sockets left: {listening()}")

    rc, out, err = run_driver(c, ["--help"])
    check(rc == 0, f"--help: status {rc}: {err}")
    for text in ("usage: zorvik-engine", "--outbound", "Terminal|", "Exit status", "docs/USAGE.md"):
        check(text in out, f"--help: no {text!r} in: {out}")


@case
def driver_ends_with_3_when_the_engine_stops_by_itself(c):
    """A local port held by another program: the run ends with "Terminal|"
    that no stop asked for; the driver names the port and ends with 3 instead
    of running on with nothing listening."""
    import socket
    holder = socket.socket()
    holder.bind(("127.0.0.1", HTTP_PORT))
    holder.listen()
    try:
        engine = c.engine([], SOCKS5_LINE)
        engine.wait_line(r"Terminal\|", 1, 30)
        rc = engine.proc.wait(timeout=30)
        err = c.procs.log_text("engine")
        check(rc == 3, f"status {rc}, expected 3; stderr: {err}")
        check("the engine ended its run by itself" in err, f"stderr: {err}")
        check(f"another program holds 127.0.0.1:{HTTP_PORT}/TCP" in err, f"stderr: {err}")
        check(engine_sockets() == [f"tcp 127.0.0.1:{HTTP_PORT}"], f"sockets: {listening()}")
    finally:
        holder.close()


@case
def driver_refused_switch_keeps_the_current_line(c):
    """A switch to a file that cannot be read, or to a line the engine
    refuses, says so and leaves the running line serving."""
    line = line_microsocks(c)
    engine = c.engine([], line)
    engine.started()
    missing = c.file("missing.json")
    plain = write_json(c, "plain.json", {"id": 6, "tag": "p", "type": "share",
                                         "settings": json.dumps(SOCKS5_LINE)})
    engine.command(f"switch {missing}")
    engine.command(f"switch {plain}")
    engine.command("mode x")
    expected = [f"cannot read the line record '{missing}': No such file or directory",
                f"switch to '{plain}' refused (100)",
                "mode: give one whole number"]
    until = time.monotonic() + 30
    while time.monotonic() < until:
        err = c.procs.log_text("engine")
        if all(t in err for t in expected):
            break
        time.sleep(0.05)
    for text in expected:
        check(text in err, f"no {text!r} in: {err}")
    check(engine.alive(), "the driver ended")
    check(engine_sockets() == ENGINE_SOCKETS, f"sockets: {listening()}")
    engine.stop()


@case
def driver_stops_cleanly_when_its_reader_is_gone(c):
    """SIGTERM after whatever read the driver's output has gone (as when a
    whole process group is stopped): the engine is stopped and the driver
    ends with 0, not killed by SIGPIPE."""
    env, config, outbound = good_inputs(c)
    argv = [c.program("engine"), "--env", write_json(c, "env.json", env),
            "--config", write_json(c, "config.json", config),
            "--outbound", write_json(c, "outbound.json", outbound)]
    proc = c.procs.start("engine", argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    pid = child_pid(proc)
    seen = []
    while b"Started|\n" not in seen and len(seen) < 10:
        line = proc.stdout.readline()
        if not line:
            break
        seen.append(line)
    check(b"Started|\n" in seen, f"no Started| in {seen!r}")
    proc.stdout.close()
    os.kill(pid, signal.SIGTERM)
    rc = proc.wait(timeout=30)
    check(rc == 0, f"status {rc}; stderr: {c.procs.log_text('engine')}")
    check(engine_sockets() == [], f"sockets left: {listening()}")
