"""The inspector of a cluster: a tunnel's records live on the node that holds it, and the
inspector of any other node shows them, and replays them, through that node."""

from __future__ import annotations

import asyncio
import base64

import pytest

from cluster_rig import Node, Redis, missing_tools, until_health
from harness import scenario
from inspector_rig import EventStream, api, bearer, until_record
from server_rig import TunnelClient, name_for, new_token, visit

pytestmark = pytest.mark.skipif(
    bool(missing_tools()),
    reason=f"the cluster tests need {', '.join(missing_tools())}: not installed")


@scenario
async def test_the_records_of_a_tunnel_on_another_node_are_shown_through_its_holder(
        server_bin, env, tmp_path):
    token = new_token()
    name = name_for(token)
    secret = tmp_path / "secret"
    async with Redis(env) as redis:
        async with Node(server_bin, env, redis.url, "n1", secret, "--inspect") as holder, \
                Node(server_bin, env, redis.url, "n2", secret, "--inspect") as other:
            for node in (holder, other):
                await until_health(node, 200)  # registered with Redis: takes tunnels
            async with TunnelClient(holder) as client:
                await client.hello(token)
                # A visitor through the other node: relayed to the holder, recorded there.
                visitor = asyncio.create_task(visit(other, name, "POST", "/hook", body=b"abc"))
                await client.respond(await client.recv_kind("proxy_request"), 200, body=b"ok")
                assert (await visitor).status == 200

                listed = await until_record(other, token, lambda x: x and x[0]["status"])
                assert listed["tunnel"] == name
                [record] = listed["exchanges"]
                assert (record["target"], record["status"]) == ("/hook", 200)
                status, detail = await api(other, f"exchanges/{record['id']}", token)
                assert status == 200
                assert base64.b64decode(detail["request_body_b64"]) == b"abc"

                # A replay asked of the other node goes through the holder's tunnel.
                call = asyncio.create_task(
                    api(other, f"exchanges/{record['id']}/replay", token, "POST"))
                again = await client.recv_kind("proxy_request")
                assert base64.b64decode(again["body_b64"]) == b"abc"
                await client.respond(again, 201, body=b"again")
                status, body = await call
                assert status == 200, body
                status, replayed = await api(holder, f"exchanges/{body['id']}", token)
                assert (replayed["replay_of"], replayed["status"]) == (record["id"], 201)

                # The live stream through the other node is the holder's.
                async with EventStream(other, [bearer(token)]) as events:
                    assert events.status == 200
                    visitor = asyncio.create_task(visit(other, name, "GET", "/live"))
                    request = await client.recv_kind("proxy_request")
                    assert (await events.next())[1]["outcome"] == "in_flight"
                    await client.respond(request, 200, body=b"ok")
                    await visitor
                    kind, ended = await events.next()
                    assert (kind, ended["target"], ended["status"]) == ("exchange", "/live", 200)


@scenario
async def test_the_operator_of_any_node_lists_and_closes_every_nodes_tunnels(
        server_bin, env, tmp_path):
    tokens = [new_token(), new_token()]
    secret, admin = tmp_path / "secret", tmp_path / "admin"
    admin.write_text("operator-" + new_token() + "\n")
    operator = admin.read_text().strip()
    async with Redis(env) as redis:
        async with Node(server_bin, env, redis.url, "n1", secret, "--inspect",
                        "--admin-secret-file", str(admin)) as first, \
                Node(server_bin, env, redis.url, "n2", secret, "--inspect",
                     "--admin-secret-file", str(admin)) as second:
            for node in (first, second):
                await until_health(node, 200)  # registered with Redis: takes tunnels
            async with TunnelClient(first) as one, TunnelClient(second) as two:
                await one.hello(tokens[0])
                await two.hello(tokens[1])
                names = {name_for(t) for t in tokens}
                for node in (first, second):
                    status, listed = await api(node, "tunnels", operator)
                    assert status == 200
                    assert {t["name"] for t in listed["tunnels"]} == names, node.node_id
                # Closed from the node that does not hold it: its holder ends it.
                assert (await api(first, f"tunnels/{name_for(tokens[1])}", operator,
                                  "DELETE"))[0] == 204
                await two.wait_closed()
                status, listed = await api(first, "tunnels", operator)
                assert [t["name"] for t in listed["tunnels"]] == [name_for(tokens[0])]
