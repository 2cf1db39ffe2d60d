"""scripts/demo --check: the README's main command, run against the binaries under test."""

import os
import pathlib
import subprocess

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_demo_check_round_trips_through_the_tunnel(vexor_bin, server_bin, tmp_path):
    env = {**os.environ, "VEXOR_BIN": vexor_bin, "VEXOR_SERVER_BIN": server_bin,
           "TMPDIR": str(tmp_path)}
    result = subprocess.run([str(ROOT / "scripts" / "demo"), "--check"], env=env,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "page: ok" in result.stdout
    assert "form: ok" in result.stdout
    assert "websocket: ok" in result.stdout
    assert "demo check passed: http://" in result.stdout
    # Everything it started is gone, its work folder too.
    assert list(tmp_path.iterdir()) == []
