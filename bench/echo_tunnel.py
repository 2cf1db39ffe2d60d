"""bench/echo_app behind vexor-server and vexor on loopback, as the per-request measurements
(request_instructions, request_syscalls, cpu_per_request) start them."""

from __future__ import annotations

import os
import pathlib
from typing import Callable

from run_bench import Process, TUNNEL_URL, free_port


class EchoTunnel:
    """The echo application, the server and the client of one tunnel, from the programs of
    `build`, with `env` (the environment by default); `wrap(name)` is put before each program's
    command line (valgrind, say), `timeout` bounds each program's start, and `server_args` go
    to vexor-server after its listener and domain."""

    def __init__(self, build: pathlib.Path, work: pathlib.Path, env: dict | None = None,
                 wrap: Callable[[str], list[str]] = lambda name: [], timeout: float = 30,
                 server_args: list[str] | tuple = ()):
        env = dict(os.environ) if env is None else env
        app_port, self.port = free_port(), free_port()
        self.processes: list[Process] = []
        try:
            self._start_all(build, work, env, wrap, timeout, app_port, list(server_args))
        except BaseException:
            self.stop()  # what did start is not left running
            raise

    def _start_all(self, build: pathlib.Path, work: pathlib.Path, env: dict,
                   wrap: Callable[[str], list[str]], timeout: float, app_port: int,
                   server_args: list[str]) -> None:
        self.app = self._start(work, "app", [str(build / "bench/echo_app"), str(app_port)], env)
        self.app.wait_line("echo application on")
        self.server = self._start(work, "server", wrap("server") + [
            str(build / "src/server/vexor-server"), "--listen", f"127.0.0.1:{self.port}",
            "--domain", "localhost", *server_args], env)
        self.server.wait_line("listening on", timeout=timeout)
        home = work / "home"
        home.mkdir(exist_ok=True)
        self.client = self._start(work, "client", wrap("client") + [
            str(build / "src/client/vexor"), "start", str(app_port), "--server",
            f"ws://127.0.0.1:{self.port}"], dict(env, HOME=str(home)))
        self.host = self.client.wait_line(TUNNEL_URL, timeout=timeout).group(1)

    def _start(self, work: pathlib.Path, name: str, argv: list[str], env: dict) -> Process:
        process = Process(work, name, argv, env=env)
        self.processes.append(process)
        return process

    def stop(self) -> None:
        for process in reversed(self.processes):
            process.stop()
