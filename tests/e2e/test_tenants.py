"""The tenants file in a running server: who may open a tunnel and under which name, the
protection of a tunnel's visitors (basic auth, address rules, limits), the visitor's address
behind a trusted proxy, and reloading on SIGHUP (revocation, a bad file keeping the old one)."""

from __future__ import annotations

import asyncio
import json
import re
import time

import aiohttp
import pytest
import websockets

from edge_rig import answer, connected_name
from harness import Vexor, scenario
from raw_app import RawApp
from server_rig import Server, name_for, new_token, read_reply, visit
from tenants_rig import (Application, basic, digest, header_names, last_forwarded,
                         password_hash, reload, reload_refused, write_file)


def metric(text: str, reason: str) -> int:
    found = re.search(r'^vexor_policy_refusals_total\{reason="%s"\} (\d+)$' % reason, text,
                      re.MULTILINE)
    return int(found.group(1))


async def own_metrics(server: Server) -> str:
    async with aiohttp.ClientSession() as session:
        async with session.get(f"http://127.0.0.1:{server.port}/metrics",
                               headers={"Host": f"localhost:{server.port}"}) as response:
            return await response.text()


@scenario
async def test_reserved_names_and_unlisted_tokens(server_bin, env, tmp_path):
    owner, other, unlisted = new_token(), new_token(), new_token()
    tenants = tmp_path / "tenants.toml"
    write_file(tenants, f'''
[[tenant]]
token_sha256 = "{digest(owner)}"
name = "myapp"

[[tenant]]
token_sha256 = "{digest(other)}"
''')
    async with Server(server_bin, env, "--tenants", str(tenants)) as server:
        await server.wait_line("out", f"Tenants {tenants}: 2 tenants, 0 revoked tokens, "
                                      "unlisted tokens refused (read in ")
        async with Application(server) as app:
            assert await app.hello(owner) == f"http://myapp.localhost:{server.port}"
            reply = await visit(server, "myapp", path="/reserved")
            assert (reply.status, reply.body) == (200, b"/reserved")
            # The derived name of a tenant with a reserved name leads nowhere.
            assert (await visit(server, name_for(owner))).status == 404
        async with Application(server) as app:
            assert await app.hello(other) == f"http://{name_for(other)}.localhost:{server.port}"
        async with Application(server) as app:
            assert await app.refused_hello(unlisted) == "Token not allowed"
        line = await server.wait_line("out", "refused: not admitted by the tenants file")
        assert f"token_sha256 {digest(unlisted)}" in line
        assert unlisted not in "\n".join(server.out + server.err)


@scenario
async def test_basic_auth_on_requests_and_websocket_upgrades(server_bin, env, tmp_path):
    token = new_token()
    tenants = tmp_path / "tenants.toml"
    write_file(tenants, f'''
[[tenant]]
token_sha256 = "{digest(token)}"
name = "guarded"
basic_auth = ["alice:{password_hash(server_bin, env, "s3cret")}"]
''')
    async with Server(server_bin, env, "--tenants", str(tenants), "--metrics") as server, \
            Application(server) as app:
        await app.hello(token)
        cases = [
            ([], 401),
            ([basic("alice", "wrong")], 401),
            ([basic("bob", "s3cret")], 401),
            ([("Authorization", "Bearer s3cret")], 401),
            ([basic("alice", "s3cret"), basic("alice", "s3cret")], 401),
            ([basic("alice", "s3cret")], 200),
        ]
        for headers, status in cases:
            reply = await visit(server, "guarded", path="/private", headers=headers)
            assert reply.status == status, headers
            if status == 401:
                assert reply.header("WWW-Authenticate") == 'Basic realm="guarded"'
        # Only the admitted request reached the application, without the credentials.
        assert len(app.requests) == 1
        assert "authorization" not in header_names(app.requests[0])

        uri = f"ws://guarded.localhost:{server.port}/live"
        with pytest.raises(websockets.InvalidStatusCode) as refused:
            await websockets.connect(uri, host="127.0.0.1", port=server.port)
        assert refused.value.status_code == 401
        async with websockets.connect(uri, host="127.0.0.1", port=server.port,
                                      extra_headers=[basic("alice", "s3cret")]):
            await app.wait_for(lambda: len(app.upgrades) == 1)
        assert len(app.upgrades) == 1
        assert "authorization" not in header_names(app.upgrades[0])
        assert metric(await own_metrics(server), "auth") == len(cases)


@scenario
async def test_address_rules_from_both_loopbacks(server_bin, env, tmp_path):
    only_v6, no_v4 = new_token(), new_token()
    tenants = tmp_path / "tenants.toml"
    write_file(tenants, f'''
[[tenant]]
token_sha256 = "{digest(only_v6)}"
name = "sixonly"
allow = ["::1/128"]

[[tenant]]
token_sha256 = "{digest(no_v4)}"
name = "nofour"
deny = ["127.0.0.0/8"]
''')
    async with Server(server_bin, env, "--tenants", str(tenants), listen="[::]:0") as server, \
            Application(server) as six, Application(server) as four:
        await six.hello(only_v6)
        await four.hello(no_v4)
        async with aiohttp.ClientSession() as session:
            async def status(name: str, address: str) -> int:
                url = f"http://{address}:{server.port}/from"
                async with session.get(url, headers={"Host": f"{name}.localhost"}) as reply:
                    return reply.status
            assert [(await status("sixonly", a), await status("nofour", a))
                    for a in ("127.0.0.1", "[::1]")] == [(403, 403), (200, 200)]
        assert len(six.requests) == 1 and len(four.requests) == 1


@scenario
async def test_a_trusted_proxy_names_the_visitor(server_bin, env, tmp_path):
    token = new_token()
    tenants = tmp_path / "tenants.toml"
    write_file(tenants, f'''
[[tenant]]
token_sha256 = "{digest(token)}"
name = "behind"
allow = ["203.0.113.0/24"]
''')
    # Without --trusted-proxy the header is the visitor's own word, and counts for nothing.
    for trusted, expected in ((("--trusted-proxy", "127.0.0.1"), 200), ((), 403)):
        async with Server(server_bin, env, "--tenants", str(tenants), *trusted) as server, \
                Application(server) as app:
            await app.hello(token)
            reply = await visit(server, "behind",
                                headers=[("X-Forwarded-For", "203.0.113.9")])
            assert reply.status == expected, trusted
            assert (await visit(server, "behind")).status == 403
            if trusted:
                # The application and the access log see the visitor the proxy named.
                assert last_forwarded(app.requests[0]) == "203.0.113.9"
                await server.wait_line("out", lambda l: " behind GET / 200 " in l and
                                       l.endswith(" 203.0.113.9"))


@scenario
async def test_limits_refuse_then_serve_again(server_bin, env, tmp_path):
    token, single = new_token(), new_token()
    tenants = tmp_path / "tenants.toml"
    write_file(tenants, f'''
[defaults]
max_body = "1KiB"

[[tenant]]
token_sha256 = "{digest(token)}"
name = "limited"
requests_per_second = 5
burst = 2

[[tenant]]
token_sha256 = "{digest(single)}"
name = "single"
max_connections = 1
''')
    async with Server(server_bin, env, "--tenants", str(tenants), "--metrics") as server, \
            Application(server) as app:
        await app.hello(token)
        big = await visit(server, "limited", method="POST", body=b"x" * 1025)
        assert big.status == 413
        statuses = [(await visit(server, "limited", path=f"/{i}")) for i in range(3)]
        assert [r.status for r in statuses] == [200, 200, 429]
        assert int(statuses[2].header("Retry-After")) >= 1
        # A token comes back every 200 ms: the tunnel serves again once it has.
        deadline = time.monotonic() + 10
        while (await visit(server, "limited", path="/again")).status == 429:
            assert time.monotonic() < deadline
            await asyncio.sleep(0.05)
        text = await own_metrics(server)
        assert metric(text, "body") == 1 and metric(text, "rate") >= 1
        assert [r["path"] for r in app.requests][:2] == ["/0", "/1"]
        await server.wait_line("out", "limited POST / 413")
        await server.wait_line("out", "limited GET /2 429")

    async with Server(server_bin, env, "--tenants", str(tenants)) as server, \
            Application(server) as app:
        await app.hello(single)
        request = f"GET /one HTTP/1.1\r\nHost: single.localhost:{server.port}\r\n\r\n".encode()
        held_reader, held = await asyncio.open_connection("127.0.0.1", server.port)
        held.write(request)
        assert (await read_reply(held_reader))[0] == 200
        # The kept-alive connection holds the tunnel's one place.
        second = await visit(server, "single")
        assert (second.status, second.header("Retry-After")) == (503, "1")
        held.close()
        deadline = time.monotonic() + 10
        while (await visit(server, "single")).status == 503:
            assert time.monotonic() < deadline
            await asyncio.sleep(0.05)


@scenario
async def test_reload_revokes_changes_policy_and_keeps_the_old_file_when_bad(
        server_bin, env, tmp_path):
    kept, revoked = new_token(), new_token()
    tenants = tmp_path / "tenants.toml"

    def tenants_text(extra: str = "", revoked_list: str = "") -> str:
        return f'''
[[tenant]]
token_sha256 = "{digest(kept)}"
name = "kept"
{extra}

[[tenant]]
token_sha256 = "{digest(revoked)}"
name = "gone"

[revoked]
token_sha256 = [{revoked_list}]
'''
    write_file(tenants, tenants_text())
    async with Server(server_bin, env, "--tenants", str(tenants)) as server, \
            Application(server) as stays, Application(server) as leaves:
        await stays.hello(kept)
        await leaves.hello(revoked)
        assert (await visit(server, "kept")).status == 200

        # The next request of the same visitor meets the new rules, the client still connected.
        write_file(tenants, tenants_text('deny = ["127.0.0.1"]'))
        await reload(server, 2)
        assert (await visit(server, "kept")).status == 403

        write_file(tenants, tenants_text('deny = ["127.0.0.1"]\nbogus = 1',
                                         f'"{digest(revoked)}"'))
        await reload_refused(server)
        await server.wait_line("err", f"Tenants {tenants}, line 6: ")
        assert (await visit(server, "kept")).status == 403
        assert (await visit(server, "gone")).status == 200

        write_file(tenants, tenants_text(revoked_list=f'"{digest(revoked)}"'))
        await reload(server, 3)
        # Dropped as the file is put in force: awaited, with a bound for a loaded machine.
        await leaves.client.wait_closed(timeout=5)
        assert (await visit(server, "gone")).status == 404
        assert (await visit(server, "kept")).status == 200
        async with Application(server) as again:
            assert await again.refused_hello(revoked) == "Token not allowed"


@scenario
async def test_a_revoked_real_client_is_told_when_it_comes_back(vexor_bin, server_bin, env,
                                                                tmp_path):
    token = new_token()
    tenants = tmp_path / "tenants.toml"
    listed = f'[[tenant]]\ntoken_sha256 = "{digest(token)}"\nname = "laptop"\n'
    write_file(tenants, listed)
    home = tmp_path / "client"
    (home / ".vexor").mkdir(parents=True)
    (home / ".vexor" / "config.json").write_text(
        json.dumps({"token": token, "server_url": "ws://unused.invalid"}))
    async with RawApp("127.0.0.1", answer) as app, \
            Server(server_bin, env, "--tenants", str(tenants)) as server:
        def start() -> Vexor:
            return Vexor(vexor_bin, {**env, "HOME": str(home)}, "start", str(app.port),
                         "--server", server.url)

        async with start() as client:
            assert await connected_name(client) == "laptop"
            assert (await visit(server, "laptop", path="/before")).status == 200
            write_file(tenants, listed + f'[revoked]\ntoken_sha256 = ["{digest(token)}"]\n')
            await reload(server, 2)
            await server.wait_line("out", "laptop dropped: the tenants file no longer admits it")
            # Its session has ended, which ends the client.
            assert await client.wait_exit() == 0
        # Started again, it is refused with the server's text.
        async with start() as again:
            assert await again.wait_exit() == 0
            assert "❌ Error: Token not allowed" in again.err, again.output()
        assert (await visit(server, "laptop")).status == 404
