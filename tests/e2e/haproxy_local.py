"""The HAProxy configuration of a cluster on loopback, shared by the tests, scripts/cluster and
the benchmark. It has no imports beyond the standard library, so that the benchmark can use it
without the test harness."""

from __future__ import annotations


def haproxy_config(port: int, nodes: list[tuple[str, int]], checks: str, bind: str = "",
                   proxy_protocol: bool = False) -> str:
    """An HAProxy configuration that serves `*.localhost` and `localhost` on 127.0.0.1:`port`
    (or on `bind`, such as "fd@3" for a socket it inherits) from `nodes` ((name, public port)
    pairs), round-robin, with the nodes' /healthz as the health check (`checks`: its
    `default-server` settings). With `proxy_protocol`, every connection to a node, health
    checks included, begins with a PROXY protocol v2 header. Logs go to standard error."""
    if proxy_protocol:
        checks += " send-proxy-v2 check-send-proxy"
    listen = bind or f"127.0.0.1:{port}"
    primaries = "\n".join(f"    server {name} 127.0.0.1:{p} check" for name, p in nodes)
    # The same nodes again, unchecked: used only when every checked one is down, which is what
    # a Redis outage looks like. Relayed tunnels keep serving through them meanwhile.
    backups = "\n".join(f"    server {name}-unchecked 127.0.0.1:{p} backup" for name, p in nodes)
    return f"""\
global
    log stderr format raw local0 info
    maxconn 4096

defaults
    mode http
    log global
    option httplog
    option dontlognull
    option forwardfor
    # A node that refuses a connection (it has just died) costs a retry on another node.
    retries 3
    option redispatch 1
    timeout connect 1s
    timeout client 120s
    timeout server 120s
    timeout http-request 30s
    timeout tunnel 1h

frontend public
    bind {listen}
    http-request set-var(txn.host) req.hdr(host),field(1,:),lower
    acl tunnel_host var(txn.host) -m end .localhost
    acl bare_domain var(txn.host) -m str localhost
    http-request return status 404 content-type text/plain string "unknown host" unless tunnel_host || bare_domain
    default_backend nodes

backend nodes
    balance roundrobin
    option allbackups
    option httpchk
    http-check send meth GET uri /healthz ver HTTP/1.1 hdr Host localhost
    http-check expect status 200
    default-server {checks}
{primaries}
{backups}
"""
