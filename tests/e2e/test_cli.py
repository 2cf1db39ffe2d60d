"""The command line through the binary: help, version, usage errors, the server URL that start
stores, and the runtime's own failure."""

import asyncio
import json
import os
import subprocess

import pytest

from harness import TunnelServer, Vexor, scenario

TIMEOUT = 20


def run(vexor_bin, env, *args, **kwargs) -> subprocess.CompletedProcess:
    """Runs vexor to its end; stdout and stderr as bytes."""
    return subprocess.run([vexor_bin, *args], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=TIMEOUT, **kwargs)


@pytest.fixture
def closed_url(refused_port) -> str:
    """A ws:// URL on a loopback port that refuses connections."""
    return f"ws://127.0.0.1:{refused_port}"


async def _start_until_settled(vexor_bin, env, args):
    async with Vexor(vexor_bin, env, "start", *args) as v:
        try:
            await v.wait_line("err", "Reconnecting in")
        except AssertionError:
            # Standard error ended without a retry: the process is exiting by itself.
            return await v.wait_exit(), v
        await v.kill()
        return None, v


def start_until_settled(vexor_bin, env, *args):
    """Runs `vexor start ARGS` until it exits or starts retrying its (unreachable) server, which
    it is then killed for. Returns (exit status or None when killed, the process record)."""
    return asyncio.run(_start_until_settled(vexor_bin, env, args))


def stored(home) -> dict:
    return json.loads((home / ".vexor" / "config.json").read_text())


def test_no_arguments_prints_help_on_stderr_with_status_2(vexor_bin, env):
    bare = run(vexor_bin, env)
    assert bare.returncode == 2
    assert bare.stdout == b""
    help_text = run(vexor_bin, env, "--help")
    assert help_text.returncode == 0
    assert bare.stderr == help_text.stdout
    assert b"Localhost tunnel tool - Share your localhost with the world" in bare.stderr


def test_version_command_and_flags_print_the_same_line(vexor_bin, env):
    for args in (["version"], ["--version"], ["-V"]):
        result = run(vexor_bin, env, *args)
        assert (result.returncode, result.stdout, result.stderr) == (0, b"vexor 0.2.0\n", b""), args


def test_help_lists_the_commands_in_order(vexor_bin, env):
    out = run(vexor_bin, env, "--help").stdout.decode()
    lines = ["Start a tunnel", "Show tunnel status", "Logout and rotate token", "Show version"]
    positions = [out.index(line) for line in lines]
    assert positions == sorted(positions), out


@pytest.mark.parametrize("args", [["start", "-h"], ["start", "--help"], ["status", "--help"],
                                  ["logout", "-h"], ["version", "--help"], ["help"],
                                  ["help", "start"], ["help", "logout"]])
def test_help_goes_to_stdout_with_status_0(vexor_bin, env, args):
    result = run(vexor_bin, env, *args)
    assert result.returncode == 0
    assert result.stderr == b""
    assert b"Usage:" in result.stdout


def test_help_command_shows_the_named_commands_help(vexor_bin, env):
    named = run(vexor_bin, env, "help", "start").stdout
    assert named == run(vexor_bin, env, "start", "--help").stdout
    text = named.decode()
    for piece in ["PORT", "--server SERVER", "--server-port SERVER_PORT",
                  "Local port to tunnel (where your app is running)\n",
                  "Server WebSocket URL (defaults to production server)\n",
                  "Server port (where the public URL will be accessible) If not set, extracted "
                  "from --server URL or defaults to 8080\n"]:
        assert piece in text, text


@pytest.mark.parametrize("args", [
    ["start"],
    ["start", "70000"],
    ["start", "-1"],
    ["start", "abc"],
    ["start", "+5"],
    ["start", "80", "--server-port", "65536"],
    ["start", "80", "--server", b"ws://\xff"],
    ["start", "80", "--bogus"],
    ["start", "80", "-s", "ws://127.0.0.1:1"],
    ["bogus"],
    ["help", "bogus"],
    ["status", "extra"],
], ids=lambda args: " ".join(a if isinstance(a, str) else repr(a) for a in args))
def test_usage_errors_exit_2_on_stderr_and_touch_nothing(vexor_bin, env, home, args):
    result = run(vexor_bin, env, *args)
    assert result.returncode == 2
    assert result.stdout == b""
    assert result.stderr != b""
    assert not (home / ".vexor").exists()


def test_start_accepts_port_0(vexor_bin, env, home, closed_url):
    status, v = start_until_settled(vexor_bin, env, "0", "--server", closed_url)
    assert status in (None, 0), v.output()
    assert stored(home)["server_url"] == closed_url


@pytest.mark.parametrize("persist, args, expected", [
    (None, ["--server", "{url}"], "{url}"),
    (None, ["--server", "{url}", "--server-port", "9"], "ws://127.0.0.1:9"),
    ("{url}", ["--server", "wss://localhost:1"], "{url}"),
    ("{url}", ["--server", "wss://localhost:1", "--server-port", "9"], "ws://127.0.0.1:9"),
    ("", ["--server", "{url}"], ""),
    (b"ws://\xff", ["--server", "{url}"], "{url}"),
], ids=["server", "server-port", "persist", "persist+server-port", "persist-empty",
        "persist-not-utf8"])
def test_start_stores_the_resolved_server_url(vexor_bin, env, home, closed_url, persist, args,
                                              expected):
    if persist is not None:
        env["PERSIST_SERVER_URL"] = (persist.replace("{url}", closed_url)
                                     if isinstance(persist, str) else persist)
    args = [a.replace("{url}", closed_url) for a in args]
    status, v = start_until_settled(vexor_bin, env, "8080", *args)
    assert status in (None, 0), v.output()
    assert stored(home)["server_url"] == expected.replace("{url}", closed_url)


@scenario
async def test_server_port_keeps_an_ipv6_literal_host(vexor_bin, env, home):
    """--server-port replaces the port of ws://[::1]:1: the session reaches a server that listens
    on ::1 only, and the stored URL is the resolved one."""
    async with TunnelServer(host="::1") as server:
        resolved = f"ws://[::1]:{server.port}"
        async with Vexor(vexor_bin, env, "start", "8080", "--server", "ws://[::1]:1",
                         "--server-port", str(server.port)) as v:
            await v.wait_line("out", f"Connecting to server at {resolved}...")
            conn = await server.accept()
            await conn.handshake()
            await v.wait_line("out", "Tunnel connected!")
            assert stored(home)["server_url"] == resolved
            await conn.close()
            assert await v.wait_exit() == 0, v.output()


def test_runtime_that_cannot_start_threads_exits_101(vexor_bin, env):
    """With the process limit of a fresh user id one short of the worker threads, they cannot all
    be created: on two CPUs (two workers) the first starts and the second fails; on one, the only
    one fails."""
    cpus = sorted(os.sched_getaffinity(0))[:2]
    limit = len(cpus)
    if limit == 1:
        # LeakSanitizer checks at exit from a thread of its own, which this limit forbids too.
        env = {**env, "ASAN_OPTIONS": ":".join(
            filter(None, [env.get("ASAN_OPTIONS", ""), "detect_leaks=0"]))}
    # A user id of this test's own: the limit counts every process of the user, and other tests
    # run vexor under a borrowed user id at the same time.
    result = subprocess.run(["taskset", "-c", ",".join(map(str, cpus)),
                             "prlimit", f"--nproc={limit}", "setpriv", "--reuid=54399",
                             "--regid=54399", "--clear-groups", vexor_bin, "version"],
                            env=env, stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=TIMEOUT)
    assert result.returncode == 101, result.stderr
    assert result.stdout == b""
    assert result.stderr.startswith(b"Failed building the Runtime: "), result.stderr
    assert result.stderr.count(b"\n") == 1, result.stderr
