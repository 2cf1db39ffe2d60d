"""A tunnel's name belongs to its token: a second token whose digest shares the name's digits
(forged here against names of four digits, which only the test suite's builds allow) is refused
while the name is held, whether its tunnel answers pings or not."""

from __future__ import annotations

import json
import os
import pathlib
import signal
import uuid

from edge_rig import answer, connected_name
from harness import Vexor, scenario
from raw_app import RawApp
from server_rig import Server, name_for, visit

NAME_LENGTH = 4


def home_with(tmp_path: pathlib.Path, label: str, token: str) -> pathlib.Path:
    home = tmp_path / label
    (home / ".vexor").mkdir(parents=True)
    (home / ".vexor" / "config.json").write_text(
        json.dumps({"token": token, "server_url": "ws://unused.invalid"}))
    return home


def forged_for(token: str) -> str:
    """Another token whose name is `token`'s."""
    name = name_for(token, NAME_LENGTH)
    while True:
        forged = str(uuid.uuid4())
        if name_for(forged, NAME_LENGTH) == name and forged != token:
            return forged


@scenario
async def test_a_forged_token_never_takes_a_held_name(vexor_bin, server_bin, env, tmp_path):
    token = str(uuid.uuid4())
    forged = forged_for(token)
    async with RawApp("127.0.0.1", answer) as app, \
            Server(server_bin, env, "--name-length", str(NAME_LENGTH), "--probe-timeout", "1",
                   "--ping-interval", "10") as server:
        def start(label: str, with_token: str) -> Vexor:
            home = home_with(tmp_path, label, with_token)
            return Vexor(vexor_bin, {**env, "HOME": str(home)}, "start", str(app.port),
                         "--server", server.url)

        async with start("owner", token) as owner:
            name = await connected_name(owner)
            assert name == name_for(token, NAME_LENGTH)
            for answering in (True, False):
                if not answering:
                    # The owner's client stops: pings go unanswered, as from a laptop asleep.
                    os.kill(owner.pid, signal.SIGSTOP)
                async with start(f"forger-{answering}", forged) as forger:
                    assert await forger.wait_exit() == 0
                assert "❌ Error: Tunnel name held by another token" in forger.err, forger.output()
                assert "Connection rejected." in forger.err
                await server.wait_line("out", f"{name} refused: held by another token",
                                       count=1 if answering else 2)
            os.kill(owner.pid, signal.SIGCONT)
            # The name's visitors still reach its own application.
            reply = await visit(server, name, path="/still-mine")
            assert (reply.status, reply.body) == (200, b"/still-mine")
            assert [r.target for r in app.requests] == [b"/still-mine"]
            await owner.kill()
