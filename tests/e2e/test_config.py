"""The configuration file and the token through the binary: first start, stored token forms,
rewrites, status and logout, and the failures that end the program."""

import json
import os
import re
import resource
import signal
import stat
import subprocess

import pytest

from test_cli import closed_url, run, start_until_settled  # noqa: F401  (closed_url: fixture)

NEW_FILE = re.compile(
    rb'\{\n  "token": "([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})",\n'
    rb'  "server_url": "(.*)"\n\}')
NO_HOME = ["setpriv", "--reuid=54321", "--regid=54321", "--clear-groups"]


def config_file(home):
    return home / ".vexor" / "config.json"


def write_config(home, text):
    path = config_file(home)
    path.parent.mkdir(exist_ok=True)
    path.write_bytes(text if isinstance(text, bytes) else text.encode())


def start(vexor_bin, env, url):
    """One start that settles its token; returns its stdout lines."""
    status, v = start_until_settled(vexor_bin, env, "3000", "--server", url)
    assert status in (None, 0), v.output()
    return [line for line in v.out if not line.startswith("Connecting to server at ")]


def assert_new_file(home, url):
    data = config_file(home).read_bytes()
    match = NEW_FILE.fullmatch(data)
    assert match, data
    assert match.group(2).decode() == url
    assert stat.S_IMODE(config_file(home).stat().st_mode) == 0o600
    return match.group(1).decode()


def test_first_start_prints_no_token_line_and_stores_a_private_new_token(vexor_bin, env, home,
                                                                        closed_url):
    assert start(vexor_bin, env, closed_url) == []
    token = assert_new_file(home, closed_url)
    status = run(vexor_bin, env, "status")
    assert status.returncode == 0
    assert status.stdout.decode() == (f"Token: {token[:8]}...\nServer: {closed_url}\n"
                                      "Status: Configured (not connected)\n")
    assert os.listdir(home / ".vexor") == ["config.json"]


@pytest.mark.parametrize("token", [
    "67E55044-10B1-426F-9247-BB680E5FE0C8",
    "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
    "67e5504410b1426f9247bb680e5fe0c8",
    "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
    "00000000-0000-0000-0000-000000000000",
])
def test_valid_stored_token_is_used_unchanged(vexor_bin, env, home, closed_url, token):
    # A layout the program would never write: any rewrite would show.
    original = json.dumps({"server_url": "wss://old.example", "extra": [1], "token": token})
    write_config(home, original)
    os.chmod(config_file(home), 0o644)
    assert start(vexor_bin, env, closed_url) == [f"📋 Using stored token: {token[:8]}..."]
    assert config_file(home).read_text() == original
    assert stat.S_IMODE(config_file(home).stat().st_mode) == 0o644
    status = run(vexor_bin, env, "status").stdout.decode().splitlines()
    assert status[1] == "Server: wss://old.example"


@pytest.mark.parametrize("text, warned", [
    ('{"token": "", "server_url": "wss://old.example"}', True),
    ('{"token": "not-a-uuid", "server_url": "wss://old.example"}', True),
    ('["67e55044-10b1-426f-9247-bb680e5fe0c", "wss://old.example"]', True),
    ('{"token": 5, "server_url": "wss://old.example"}', False),
    ('{"token": "67e55044-10b1-426f-9247-bb680e5fe0c8"}', False),
    ('{"token": "67e55044-10b1-426f-9247-bb680e5fe0c8", "token": "x", "server_url": "u"}',
     False),
    ('{"token": "67e55044-10b1-426f-9247-bb680e5fe0c8", "server_url": "u"} trailing', False),
    ("", False),
    (b'{"token": "\xff", "server_url": "u"}', False),
], ids=["empty-token", "not-uuid", "short-uuid-array", "number-token", "no-server_url",
        "token-twice", "trailing-text", "empty-file", "not-utf8"])
def test_invalid_or_unloadable_file_is_rewritten_with_a_new_token(vexor_bin, env, home,
                                                                  closed_url, text, warned):
    write_config(home, text)
    os.chmod(config_file(home), 0o666)
    expected = ["⚠️  Stored token is invalid, generating new token..."] if warned else []
    assert start(vexor_bin, env, closed_url) == expected
    assert_new_file(home, closed_url)


def test_start_with_another_server_keeps_the_stored_url(vexor_bin, env, home, closed_url):
    start(vexor_bin, env, closed_url)
    before = config_file(home).read_bytes()
    token = assert_new_file(home, closed_url)
    other = closed_url + "/elsewhere"
    assert start(vexor_bin, env, other) == [f"📋 Using stored token: {token[:8]}..."]
    assert config_file(home).read_bytes() == before
    status = run(vexor_bin, env, "status").stdout.decode().splitlines()
    assert status == [f"Token: {token[:8]}...", f"Server: {closed_url}",
                      "Status: Configured (not connected)"]


@pytest.mark.parametrize("token, shown", [("abc", "abc"), ("", ""), ("12345678", "12345678"),
                                          ("ééééééééé", "éééééééé")])
def test_status_shows_at_most_eight_characters(vexor_bin, env, home, token, shown):
    write_config(home, json.dumps({"token": token, "server_url": "ws://x"}, ensure_ascii=False))
    result = run(vexor_bin, env, "status")
    assert result.returncode == 0
    assert result.stdout.decode() == (f"Token: {shown}...\nServer: ws://x\n"
                                      "Status: Configured (not connected)\n")


@pytest.mark.parametrize("text", [None, "", "garbage", '{"token": 1, "server_url": "u"}'])
def test_status_without_a_loadable_file(vexor_bin, env, home, text):
    if text is not None:
        write_config(home, text)
    result = run(vexor_bin, env, "status")
    assert (result.returncode, result.stdout, result.stderr) == (
        0, b"No active session found.\n", b"")


def test_logout_removes_only_the_file_and_the_next_start_rotates(vexor_bin, env, home,
                                                                 closed_url):
    start(vexor_bin, env, closed_url)
    first = assert_new_file(home, closed_url)

    out = [run(vexor_bin, env, "logout") for _ in range(2)]
    assert [(r.returncode, r.stdout, r.stderr) for r in out] == [
        (0, "✓ Logged out. Token rotated.\n".encode(), b""),
        (0, b"No active session found.\n", b"")]
    assert (home / ".vexor").is_dir()
    assert not config_file(home).exists()
    assert run(vexor_bin, env, "status").stdout == b"No active session found.\n"

    assert start(vexor_bin, env, closed_url) == []
    assert assert_new_file(home, closed_url) != first


def test_fifo_in_place_of_the_file_reads_as_nothing(vexor_bin, env, home, closed_url):
    """Nobody writes to the FIFO: status and start go on at once (run() times out otherwise)."""
    config_file(home).parent.mkdir()
    os.mkfifo(config_file(home), 0o600)
    result = run(vexor_bin, env, "status")
    assert (result.returncode, result.stdout, result.stderr) == (
        0, b"No active session found.\n", b"")
    assert start(vexor_bin, env, closed_url) == []
    assert_new_file(home, closed_url)


def test_logout_removes_a_malformed_file(vexor_bin, env, home):
    write_config(home, "not json")
    result = run(vexor_bin, env, "logout")
    assert (result.returncode, result.stdout) == (0, "✓ Logged out. Token rotated.\n".encode())
    assert not config_file(home).exists()


def test_vexor_path_that_is_a_file_ends_start_with_error(vexor_bin, env, home, closed_url):
    (home / ".vexor").write_text("in the way")
    status, v = start_until_settled(vexor_bin, env, "3000", "--server", closed_url)
    assert status == 1, v.output()
    assert v.out == []
    assert len(v.err) == 1 and v.err[0].startswith("Error: ") and len(v.err[0]) > 7, v.output()
    assert (home / ".vexor").read_text() == "in the way"
    # Nothing to show or remove there.
    for command in ("status", "logout"):
        result = run(vexor_bin, env, command)
        assert (result.returncode, result.stdout) == (0, b"No active session found.\n")


def test_logout_that_cannot_remove_ends_with_error(vexor_bin, env, home):
    config_file(home).mkdir(parents=True)
    result = run(vexor_bin, env, "logout")
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr.startswith(b"Error: ") and result.stderr.count(b"\n") == 1
    assert config_file(home).is_dir()


def _small_file_limit():
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (60, resource.RLIM_INFINITY))


def test_failed_write_keeps_the_stored_file(vexor_bin, env, home, closed_url):
    """A new file (over 60 bytes) cannot be written past the size limit; the old one stays."""
    original = b'{"token":"bad","server_url":"ws://kept"}'
    write_config(home, original)
    result = subprocess.run([vexor_bin, "start", "3000", "--server", closed_url], env=env,
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=20,
                            preexec_fn=_small_file_limit)
    assert result.returncode == 1, result
    assert result.stdout.decode() == "⚠️  Stored token is invalid, generating new token...\n"
    assert result.stderr == b"Error: File too large\n"
    assert config_file(home).read_bytes() == original
    assert os.listdir(home / ".vexor") == ["config.json"]


@pytest.mark.parametrize("home_value", [None, ""], ids=["HOME-unset", "HOME-empty"])
@pytest.mark.parametrize("args", [["status"], ["logout"], ["start", "3000", "--server",
                                                           "ws://127.0.0.1:9"]])
def test_no_home_directory_exits_101(vexor_bin, env, args, home_value):
    """A user id without a passwd entry and no usable HOME."""
    env.pop("HOME")
    if home_value is not None:
        env["HOME"] = home_value
    result = subprocess.run([*NO_HOME, vexor_bin, *args], env=env, stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=20, cwd="/")
    assert (result.returncode, result.stdout, result.stderr) == (
        101, b"", b"Failed to get home directory\n")
