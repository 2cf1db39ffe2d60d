"""The commands that print what goes into a tenants file, through the binary: tenant-hash and
hash-password, their input forms and their refusals."""

import hashlib
import re
import subprocess
import tomllib

import pytest

TIMEOUT = 20
TOKEN = "67e55044-10b1-426f-9247-bb680e5fe0c8"
# Hex digits of the tunnel names the server derives from tokens by default.
DERIVED_NAME_LENGTH = 20
ARGON2ID = re.compile(r"\$argon2id\$v=19\$m=65536,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43}")


def command(server_bin, env, *args, stdin=b""):
    """Runs `vexor-server ARGS` with `stdin`; stdout and stderr as text."""
    return subprocess.run([server_bin, *args], env=env, input=stdin, capture_output=True,
                          timeout=TIMEOUT)


@pytest.mark.parametrize("written", [
    TOKEN + "\n", TOKEN, TOKEN.upper() + "\r\n", "  " + TOKEN.replace("-", "") + " \n\n",
    "{" + TOKEN + "}\n", "urn:uuid:" + TOKEN + "\n",
])
def test_tenant_hash_prints_the_tenants_line_and_the_derived_name(server_bin, env, written):
    result = command(server_bin, env, "tenant-hash", stdin=written.encode())
    assert (result.returncode, result.stderr) == (0, b"")
    digest = hashlib.sha256(TOKEN.encode()).hexdigest()
    out = result.stdout.decode()
    assert out == (f'token_sha256 = "{digest}"\n'
                   f"# derived name: {digest[:DERIVED_NAME_LENGTH]}\n")
    # Pasted into a tenants file as it is.
    assert tomllib.loads(out) == {"token_sha256": digest}
    assert TOKEN not in out


@pytest.mark.parametrize("length", [12, 25, 32])
def test_tenant_hash_derives_the_name_at_the_servers_name_length(server_bin, env, length):
    result = command(server_bin, env, "tenant-hash", "--name-length", str(length),
                     stdin=TOKEN.encode())
    assert (result.returncode, result.stderr) == (0, b"")
    digest = hashlib.sha256(TOKEN.encode()).hexdigest()
    assert result.stdout.decode().endswith(f"# derived name: {digest[:length]}\n")


@pytest.mark.parametrize("written,error", [
    (b"", "no token on standard input"),
    (b" \n\n", "no token on standard input"),
    (b"67e55044-10b1-426f-9247-bb680e5fe0c", "standard input holds no token"),
    (TOKEN.encode() + b"\n" + TOKEN.encode(), "standard input holds no token"),
    (b"sk_live_" + TOKEN.encode(), "standard input holds no token"),
])
def test_tenant_hash_refuses_what_is_no_token_without_echoing_it(server_bin, env, written, error):
    result = command(server_bin, env, "tenant-hash", stdin=written)
    assert result.returncode == 2 and result.stdout == b""
    assert result.stderr.decode().startswith(f"Error: {error}")
    assert TOKEN not in result.stderr.decode()


def test_hash_password_prints_an_argon2id_hash_with_a_salt_of_its_own(server_bin, env):
    hashes = []
    for written in (b"correct horse\n", b"correct horse\r\n", b"correct horse"):
        result = command(server_bin, env, "hash-password", stdin=written)
        assert (result.returncode, result.stderr) == (0, b"")
        line = result.stdout.decode()
        assert line.endswith("\n") and ARGON2ID.fullmatch(line[:-1]), line
        hashes.append(line)
    assert len(set(hashes)) == 3


@pytest.mark.parametrize("args,written,status,words", [
    (["hash-password"], b"", 2, "Error: no password on standard input"),
    (["hash-password"], b"\n", 2, "Error: no password on standard input"),
    (["hash-password"], b"one\ntwo\n", 2, "Error: standard input holds more than one line"),
    (["hash-password", "secret"], b"", 2, "Error: hash-password takes no arguments"),
    (["tenant-hash", "--domain"], b"", 2, "Error: tenant-hash takes no arguments"),
    (["tenant-hash", "--name-length", "33"], TOKEN.encode(), 2, "Error: --name-length takes"),
    (["tenant-hash", "--name-length", "0"], TOKEN.encode(), 2, "Error: --name-length takes"),
    (["tenant-hash", "--name-length", "16x"], TOKEN.encode(), 2, "Error: --name-length takes"),
    (["tenant-hash", "--name-length"], TOKEN.encode(), 2, "Error: tenant-hash takes no arguments"),
])
def test_command_usage_errors(server_bin, env, args, written, status, words):
    result = command(server_bin, env, *args, stdin=written)
    assert result.returncode == status and result.stdout == b""
    assert result.stderr.decode().startswith(words)
    assert b"secret" not in result.stderr


@pytest.mark.parametrize("name", ["tenant-hash", "hash-password"])
def test_command_help(server_bin, env, name):
    for flag in ("-h", "--help"):
        result = command(server_bin, env, name, flag)
        assert (result.returncode, result.stderr) == (0, b"")
        assert result.stdout.decode().startswith(f"Usage: vexor-server {name}")
