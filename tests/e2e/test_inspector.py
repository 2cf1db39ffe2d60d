"""The inspector through the real server and a scripted tunnel client: what it records of
exchanges (bodies, outcomes, the server's own answers) and of WebSockets, logins and sessions,
the live stream, replays, and the operator's list of tunnels."""

from __future__ import annotations

import asyncio
import base64
import json
import pathlib
import sys

import pytest
import websockets

from harness import Vexor, scenario
from inspector_rig import EventStream, api, bearer, inspect, origin, until_record
from server_rig import Server, TunnelClient, name_for, new_token, visit

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "browser"))
import fake_inspector as fake  # noqa: E402  the page test's fake, which must speak as the server

KIB = 1024


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def finished(count: int):
    return lambda exchanges: len(exchanges) >= count and all(
        x["outcome"] != "in_flight" for x in exchanges)


@scenario
async def test_without_inspect_nothing_is_served_under_inspect(server_bin, env):
    token = new_token()
    async with Server(server_bin, env) as server:
        async with TunnelClient(server) as client:
            await client.hello(token)
            for path in ("/", "/api/exchanges"):
                reply = await inspect(server, path, headers=[bearer(token)])
                assert reply.status == 404, path


@scenario
async def test_exchanges_are_recorded_with_bodies_and_outcomes(server_bin, env):
    token = new_token()
    name = name_for(token)
    async with Server(server_bin, env, "--inspect", "--request-timeout", "1",
                      "--max-body", str(200 * KIB)) as server:
        async with TunnelClient(server) as client:
            await client.hello(token)

            async def answered(request: dict, *, status=200, headers=(), body=b""):
                await client.respond(request, status, headers, body)

            # Answered, with bodies both ways; the reply's body is cut at 64 KiB.
            visitor = asyncio.create_task(visit(server, name, "POST", "/hook?x=1",
                                                [("X-One", "1"), ("X-Two", "2")], b"ping"))
            request = await client.recv_kind("proxy_request")
            big = bytes(range(256)) * 320  # 80 KiB
            await answered(request, status=201, headers=[("X-Reply", "yes")], body=big)
            assert (await visitor).status == 201
            # No answer in time: the server's own 504.
            assert (await visit(server, name, "GET", "/slow")).status == 504
            await client.recv_kind("proxy_request")
            # A body over --max-body: the server's own 413, the tunnel never asked.
            assert (await visit(server, name, "PUT", "/big", body=b"x" * (201 * KIB))).status == 413
            # The tunnel goes away while a request waits: 502.
            visitor = asyncio.create_task(visit(server, name, "GET", "/gone"))
            await client.recv_kind("proxy_request")
        assert (await visitor).status == 502

        listed = await until_record(server, token, finished(4))
        assert listed["tunnel"] == name
        exchanges = listed["exchanges"]
        table = [(x["method"], x["target"], x["status"], x["outcome"]) for x in exchanges]
        assert table == [("GET", "/gone", 502, "server_reply"),
                         ("PUT", "/big", 413, "server_reply"),
                         ("GET", "/slow", 504, "server_reply"),
                         ("POST", "/hook?x=1", 201, "answered")]
        assert exchanges[0]["reason"] == "The tunnel closed before the application answered."
        assert exchanges[2]["reason"] == "The application did not answer in time."
        assert [x["id"] for x in exchanges] == sorted((x["id"] for x in exchanges), reverse=True)
        assert all(x["visitor"] == "127.0.0.1" and x["replay_of"] is None for x in exchanges)
        assert all(set(x) == set(fake.LIST_KEYS) for x in exchanges)

        status, hook = await api(server, f"exchanges/{exchanges[3]['id']}", token)
        assert status == 200
        names = [field[0] for field in hook["request_headers"]]
        assert names.index("X-One") < names.index("X-Two")
        assert base64.b64decode(hook["request_body_b64"]) == b"ping"
        assert (hook["request_bytes"], hook["request_truncated"]) == (4, False)
        assert ["X-Reply", "yes"] in hook["response_headers"]
        assert base64.b64decode(hook["response_body_b64"]) == big[:64 * KIB]
        assert (hook["response_bytes"], hook["response_truncated"]) == (len(big), True)
        assert hook["to_tunnel_ms"] <= hook["reply_ms"] <= hook["written_ms"]
        assert set(hook) == set(fake.exchange(1, "GET", "/", 200))

        status, limited = await api(server, "exchanges?limit=1", token)
        assert [x["target"] for x in limited["exchanges"]] == ["/gone"]
        assert (await api(server, "exchanges/999", token))[0] == 404


@scenario
async def test_login_logout_cookie_and_wrong_credentials(server_bin, env, tmp_path):
    token, other = new_token(), new_token()
    async with Server(server_bin, env, "--inspect") as server:
        async with TunnelClient(server) as client:
            await client.hello(token)
            own_page = [("Origin", origin(server)),
                        ("Content-Type", "application/x-www-form-urlencoded")]

            page = await inspect(server, "/")
            assert page.status == 200 and b"<html" in page.body.lower()
            for field, value in (("Content-Security-Policy",
                                  "default-src 'self'; img-src 'self' blob: data:; "
                                  "frame-ancestors 'none'"),
                                 ("X-Content-Type-Options", "nosniff"),
                                 ("Referrer-Policy", "no-referrer"),
                                 ("Cache-Control", "no-store")):
                assert page.header(field) == value, field
            assert (await inspect(server, "")).header("Location") == "/inspect/"

            # The session's cookie, and what it opens.
            login = await inspect(server, "/login", "POST", own_page, f"token={token}".encode())
            assert login.status == 200, login.body
            assert json.loads(login.body) == {"tunnel": name_for(token), "admin": False}
            cookie = login.header("Set-Cookie")
            attributes = [part.strip() for part in cookie.split(";")]
            assert attributes[0].startswith("vexor_inspect=")
            assert len(attributes[0].split("=", 1)[1]) == 32
            assert set(attributes[1:]) == {"HttpOnly", "SameSite=Strict", "Path=/inspect/"}
            session = [("Cookie", attributes[0])]
            reply = await inspect(server, "/api/session", headers=session)
            assert (reply.status, json.loads(reply.body)["tunnel"]) == (200, name_for(token))
            assert reply.header("Content-Security-Policy")
            assert (await inspect(server, f"/api/exchanges?tunnel={name_for(other)}",
                                  headers=session)).status == 403

            # Logging out ends it.
            assert (await inspect(server, "/logout", "POST", [*session, *own_page[:1]])).status == 204
            assert (await inspect(server, "/api/session", headers=session)).status == 401

            # Refusals: another origin, no origin, a wrong token, none.
            cases = [
                ([("Origin", "http://evil.example"), own_page[1]], f"token={token}", 403),
                ([own_page[1]], f"token={token}", 403),
                (own_page, f"token={other}x", 401),
                (own_page, "", 401),
            ]
            for fields, form, expected in cases:
                reply = await inspect(server, "/login", "POST", fields, form.encode())
                assert reply.status == expected, (fields, form)
                assert reply.header("Set-Cookie") is None
            assert (await inspect(server, "/api/exchanges",
                                  headers=[bearer("not-a-token")])).status == 401

            # Failures from one address are limited: 429 with Retry-After.
            statuses = []
            for _ in range(12):
                reply = await inspect(server, "/login", "POST", own_page, b"token=nope")
                statuses.append(reply.status)
            assert 429 in statuses and set(statuses) <= {401, 429}
            assert int(reply.header("Retry-After")) >= 1
            assert (await inspect(server, "/api/exchanges", headers=[bearer(token)])).status == 429
    assert token not in server.output()


@scenario
async def test_the_live_stream_shows_exchanges_as_they_begin_and_end(server_bin, env):
    token = new_token()
    name = name_for(token)
    async with Server(server_bin, env, "--inspect") as server:
        async with TunnelClient(server) as client:
            await client.hello(token)
            async with EventStream(server, [bearer(token)]) as events:
                assert events.status == 200
                assert events.fields["Content-Type"] == "text/event-stream"
                assert events.fields["X-Content-Type-Options"] == "nosniff"
                visitor = asyncio.create_task(visit(server, name, "GET", "/live"))
                request = await client.recv_kind("proxy_request")
                kind, begun = await events.next()
                assert (kind, begun["target"], begun["status"], begun["outcome"]) == (
                    "exchange", "/live", None, "in_flight")
                await client.respond(request, 200, body=b"ok")
                await visitor
                kind, ended = await events.next()
                assert (kind, ended["id"], ended["status"], ended["outcome"]) == (
                    "exchange", begun["id"], 200, "answered")
                assert ended["response_bytes"] == 2
            async with EventStream(server, []) as refused:
                assert refused.status == 401
            # A token whose tunnel never connected here has no records to stream.
            async with EventStream(server, [bearer(new_token())]) as unknown:
                assert unknown.status == 404


@scenario
async def test_replay_as_recorded_and_edited(server_bin, env):
    token = new_token()
    name = name_for(token)
    async with Server(server_bin, env, "--inspect") as server:
        async with TunnelClient(server) as client:
            await client.hello(token)
            visitor = asyncio.create_task(visit(server, name, "POST", "/hook",
                                                [("X-Sig", "abc")], b"first"))
            await client.respond(await client.recv_kind("proxy_request"), 200, body=b"one")
            await visitor
            original = (await until_record(server, token, finished(1)))["exchanges"][0]

            async def replayed(edits, answer: bytes):
                call = asyncio.create_task(
                    api(server, f"exchanges/{original['id']}/replay", token, "POST", edits))
                request = await client.recv_kind("proxy_request")
                await client.respond(request, 202, body=answer)
                status, body = await call
                assert status == 200, body
                return request, body["id"]

            request, same_id = await replayed(None, b"two")
            assert (request["method"], request["path"]) == ("POST", "/hook")
            assert base64.b64decode(request["body_b64"]) == b"first"
            assert ["X-Sig", "abc"] in request["headers"]

            edits = {"method": "PUT", "target": "/hook?again=1",
                     "headers": [["X-Sig", "edited"]], "body_b64": b64(b"second")}
            request, edited_id = await replayed(edits, b"three")
            assert (request["method"], request["path"]) == ("PUT", "/hook?again=1")
            assert base64.b64decode(request["body_b64"]) == b"second"
            assert ["X-Sig", "edited"] in request["headers"]

            for new_id, answer in ((same_id, b"two"), (edited_id, b"three")):
                status, record = await api(server, f"exchanges/{new_id}", token)
                assert (record["replay_of"], record["status"]) == (original["id"], 202)
                assert base64.b64decode(record["response_body_b64"]) == answer

            # Refused edits, an unknown record, and a browser's replay from another page.
            for edits, expected in (({"method": "BAD METHOD"}, 400), ({"target": "x"}, 400),
                                    ({"color": "red"}, 400)):
                status, body = await api(server, f"exchanges/{original['id']}/replay", token,
                                         "POST", edits)
                assert status == expected and "error" in body, edits
            assert (await api(server, "exchanges/999/replay", token, "POST"))[0] == 404


@scenario
async def test_a_websockets_messages_are_recorded_both_ways(server_bin, env):
    token = new_token()
    name = name_for(token)
    async with Server(server_bin, env, "--inspect") as server:
        async with TunnelClient(server) as client:
            await client.hello(token)
            uri = f"ws://{server.host(name)}/chat"
            async with websockets.connect(uri, host="127.0.0.1", port=server.port) as visitor:
                ws_id = (await client.recv_kind("websocket_upgrade"))["ws_id"]
                await visitor.send("hello")
                await visitor.send(b"\x00\xff" * 3000)  # 6000 bytes: kept up to 4 KiB
                for _ in range(2):
                    await client.recv_kind("websocket_message")
                await client.send_json({"type": "websocket_message", "ws_id": ws_id,
                                        "message_b64": b64(b"back"), "is_binary": False})
                assert await asyncio.wait_for(visitor.recv(), 10) == "back"
                await client.send_json({"type": "websocket_close", "ws_id": ws_id})
                await asyncio.wait_for(visitor.wait_closed(), 10)

            async def closed():
                while True:
                    status, listed = await api(server, "websockets", token)
                    if listed["websockets"] and listed["websockets"][0]["closed"]:
                        return listed["websockets"][0]
                    await asyncio.sleep(0.05)
            summary = await asyncio.wait_for(closed(), 10)
            assert (summary["target"], summary["closed_by"], summary["message_count"]) == (
                "/chat", "application", 3)
            status, record = await api(server, f"websockets/{summary['id']}", token)
            table = [(m["direction"], m["binary"], m["size"], len(base64.b64decode(m["data_b64"])))
                     for m in record["messages"]]
            assert table == [("in", False, 5, 5), ("in", True, 6000, 4096), ("out", False, 4, 4)]
            assert base64.b64decode(record["messages"][0]["data_b64"]) == b"hello"
            canned = fake.Fake().websockets[4]
            assert set(record) == set(canned)
            assert set(summary) == set(canned) - {"messages", "request_headers"}
            assert all(set(m) == set(canned["messages"][0]) for m in record["messages"])


@scenario
async def test_the_operator_lists_and_closes_tunnels(server_bin, env, tmp_path):
    token, other = new_token(), new_token()
    secret = "operator-secret-" + new_token()
    secret_file = tmp_path / "admin-secret"
    secret_file.write_text(secret + "\n")
    async with Server(server_bin, env, "--inspect", "--admin-secret-file",
                      str(secret_file)) as server:
        async with TunnelClient(server) as client, TunnelClient(server) as second:
            await client.hello(token)
            await second.hello(other)
            visitor = asyncio.create_task(visit(server, name_for(token), "POST", "/", body=b"abc"))
            await client.respond(await client.recv_kind("proxy_request"), 200, body=b"hello")
            await visitor

            status, listed = await api(server, "tunnels", secret)
            assert status == 200
            rows = {t["name"]: t for t in listed["tunnels"]}
            assert set(rows) == {name_for(token), name_for(other)}
            row = rows[name_for(token)]
            assert (row["requests"], row["bytes_in"], row["bytes_out"], row["in_flight"],
                    row["websockets"], row["client_address"]) == (1, 3, 5, 0, 0, "127.0.0.1")
            status, records = await api(server, f"exchanges?tunnel={name_for(token)}", secret)
            assert [x["target"] for x in records["exchanges"]] == ["/"]
            assert (await api(server, "exchanges", secret))[0] == 400
            # A tunnel's owner sees no list and closes nothing.
            assert (await api(server, "tunnels", token))[0] == 403
            assert (await api(server, f"tunnels/{name_for(other)}", token, "DELETE"))[0] == 403

            owner = await inspect(server, "/login", "POST",
                                  [("Origin", origin(server)),
                                   ("Content-Type", "application/x-www-form-urlencoded")],
                                  f"token={token}".encode())
            session = [("Cookie", owner.header("Set-Cookie").split(";")[0])]
            assert (await api(server, f"tunnels/{name_for(token)}", secret, "DELETE"))[0] == 204
            await client.wait_closed()
            assert (await inspect(server, "/api/session", headers=session)).status == 401
            status, listed = await api(server, "tunnels", secret)
            assert [t["name"] for t in listed["tunnels"]] == [name_for(other)]
            assert (await api(server, f"tunnels/{name_for(token)}", secret, "DELETE"))[0] == 404
    assert secret not in server.output()


@scenario
async def test_inspector_options_are_checked(server_bin, env, tmp_path):
    empty = tmp_path / "empty"
    empty.write_text("\n")
    cases = [
        (["--inspect-keep", "5"], 2, "--inspect"),
        (["--inspect", "--inspect-keep", "0"], 2, "--inspect-keep"),
        (["--inspect", "--inspect-memory", "10MB"], 2, "--inspect-memory"),
        (["--inspect", "--admin-secret-file", str(tmp_path / "missing")], 2,
         "--admin-secret-file"),
        (["--inspect", "--admin-secret-file", str(empty)], 1, "admin secret"),
    ]
    for args, code, said in cases:
        async with Vexor(server_bin, env, "--listen", "127.0.0.1:0", *args) as server:
            assert await server.wait_exit() == code, args
            assert said in server.output(), (args, server.output())
