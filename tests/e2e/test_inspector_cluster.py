"""The inspector of a cluster: a tunnel's records live on the node that holds it, and the
inspector of any other node shows them, and replays them, through that node."""

from __future__ import annotations

import asyncio
import base64

import pytest

from cluster_rig import Node, Redis, missing_tools
from harness import scenario
from inspector_rig import api, until_record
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
