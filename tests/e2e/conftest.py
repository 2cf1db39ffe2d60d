"""Shared fixtures: the built binaries, a private HOME, an environment that points at it, and a
port that refuses connections."""

import os
import pathlib

import pytest

from harness import LoopbackPort


@pytest.fixture(scope="session")
def vexor_bin() -> str:
    """Path of the vexor binary under test (set by CTest)."""
    path = os.environ.get("VEXOR_BIN")
    if not path or not os.access(path, os.X_OK):
        pytest.fail("VEXOR_BIN must name the built vexor binary")
    return path


@pytest.fixture(scope="session")
def server_bin() -> str:
    """Path of the vexor-server binary under test (set by CTest)."""
    path = os.environ.get("VEXOR_SERVER_BIN")
    if not path or not os.access(path, os.X_OK):
        pytest.fail("VEXOR_SERVER_BIN must name the built vexor-server binary")
    return path


@pytest.fixture
def home(tmp_path: pathlib.Path) -> pathlib.Path:
    """An empty home directory for one test."""
    directory = tmp_path / "home"
    directory.mkdir()
    return directory


@pytest.fixture
def env(home: pathlib.Path) -> dict:
    """The environment for a vexor run: HOME set to the test's home, nothing inherited that
    could change the program's behaviour."""
    result = {k: v for k, v in os.environ.items() if k not in ("PERSIST_SERVER_URL",)}
    result["HOME"] = str(home)
    return result


@pytest.fixture
def refused_port() -> int:
    """A loopback port that refuses connections for the whole test, on both loopback addresses:
    bound and never listening, so that no other program, a test running beside this one
    included, can take it, as it could a port that was merely free a moment ago."""
    with LoopbackPort() as held:
        yield held.port
