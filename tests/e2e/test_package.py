"""scripts/package on the build under test: what the two Debian packages hold and declare, the
programs unpacked from them, their man pages, bash completions, the server's maintainer script,
the client's systemd user unit, and `cmake --install` into another prefix."""

import gzip
import os
import pathlib
import re
import shlex
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PACKAGES = ("vexor", "vexor-server")
TIMEOUT = 60

# The files each package installs, and nothing else.
CONTENTS = {
    "vexor": {
        "/usr/bin/vexor": "-rwxr-xr-x",
        "/usr/share/man/man1/vexor.1.gz": "-rw-r--r--",
        "/usr/share/bash-completion/completions/vexor": "-rw-r--r--",
        "/usr/lib/systemd/user/vexor@.service": "-rw-r--r--",
    },
    "vexor-server": {
        "/usr/bin/vexor-server": "-rwxr-xr-x",
        "/usr/share/man/man8/vexor-server.8.gz": "-rw-r--r--",
        "/usr/share/bash-completion/completions/vexor-server": "-rw-r--r--",
        "/usr/lib/systemd/system/vexor-server.service": "-rw-r--r--",
        "/etc/default/vexor-server": "-rw-r--r--",
    },
}
MAN_PAGES = {"vexor": "/usr/share/man/man1/vexor.1.gz",
             "vexor-server": "/usr/share/man/man8/vexor-server.8.gz"}
BASH_COMPLETION = pathlib.Path("/usr/share/bash-completion/bash_completion")
CLIENT_UNIT = "usr/lib/systemd/user/vexor@.service"
SYSTEMD_ANALYZE = shutil.which("systemd-analyze")


def run(*args, **kwargs) -> subprocess.CompletedProcess:
    kwargs.setdefault("timeout", TIMEOUT)
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, **kwargs)


def checked(*args, **kwargs) -> str:
    result = run(*args, **kwargs)
    assert result.returncode == 0, f"{args}: {result.stdout}{result.stderr}"
    return result.stdout


@pytest.fixture(scope="module")
def version() -> str:
    return os.environ["VEXOR_VERSION"]


def removed_after(path: pathlib.Path):
    """Yields `path` and removes it afterwards: a sanitizer build's programs are large enough
    that the few runs pytest keeps would fill the disk."""
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


@pytest.fixture(scope="module")
def work(tmp_path_factory):
    yield from removed_after(tmp_path_factory.mktemp("work"))


@pytest.fixture(scope="module")
def debs(work, version) -> dict:
    """Both packages, built by scripts/package from the build directory under test."""
    out = work / "packages"
    build = os.environ["VEXOR_BUILD_DIR"]
    checked(ROOT / "scripts" / "package", build, out, timeout=900)
    arch = checked("dpkg", "--print-architecture").strip()
    expected = {name: out / f"{name}_{version}_{arch}.deb" for name in PACKAGES}
    assert sorted(out.iterdir()) == sorted(expected.values())
    return expected


@pytest.fixture(scope="module")
def unpacked(debs, work) -> dict:
    """Each package's files (dpkg-deb -x) in a folder of its own."""
    roots = {}
    for name, deb in debs.items():
        roots[name] = work / name
        checked("dpkg-deb", "-x", deb, roots[name])
    return roots


@pytest.fixture(scope="module")
def control(debs, work) -> dict:
    """Each package's control files (dpkg-deb -e)."""
    dirs = {}
    for name, deb in debs.items():
        dirs[name] = work / f"{name}-control"
        checked("dpkg-deb", "-e", deb, dirs[name])
    return dirs


def field(deb, name) -> str:
    return checked("dpkg-deb", "-f", deb, name).strip()


def owning_packages(paths) -> set:
    """The packages that installed the files at `paths`, under any spelling of a merged /usr."""
    spellings = {}
    for path in paths:
        for p in (path, os.path.realpath(path)):
            other = p.removeprefix("/usr") if p.startswith("/usr/") else "/usr" + p
            spellings[p] = spellings[other] = path
    # dpkg -S prints "package:arch: path" for each path it knows, and fails for the others.
    owners = {}
    for line in run("dpkg", "-S", *spellings).stdout.splitlines():
        package, _, owned = line.partition(": ")
        owners[spellings[owned]] = package.split(":")[0]
    assert set(owners) == set(paths), "no package owns some of the libraries"
    return set(owners.values())


def help_options(program, *args) -> set:
    """The long options that `program ARGS --help` lists."""
    return set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", checked(program, *args, "--help")))


@pytest.mark.parametrize("name", PACKAGES)
def test_package_holds_its_files_owned_by_root(debs, name):
    files = {}
    for line in checked("dpkg-deb", "-c", debs[name]).splitlines():
        mode, owner, _size, _date, _time, path = line.split(maxsplit=5)
        assert owner == "root/root", line
        if not mode.startswith("d"):
            files[path.removeprefix(".")] = mode
    assert files == CONTENTS[name]


@pytest.mark.parametrize("name", PACKAGES)
def test_control_fields_and_dependencies_of_the_linked_libraries(debs, unpacked, name, version):
    deb = debs[name]
    assert field(deb, "Package") == name
    assert field(deb, "Version") == version
    assert field(deb, "Architecture") == checked("dpkg", "--print-architecture").strip()
    assert field(deb, "Maintainer")
    summary, *details = field(deb, "Description").splitlines()
    assert summary and details, "a short description and a longer one"

    # Depends names exactly the packages that own the libraries the program links (Boost.URL
    # among them when it is linked as a shared library), whatever the build linked.
    program = unpacked[name] / "usr" / "bin" / name
    dynamic = checked("readelf", "-d", program)
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic)
    assert "libssl.so.3" in needed
    paths = dict(re.findall(r"^\s*(\S+) => (/\S+)", checked("ldd", program), re.M))
    owners = owning_packages({paths[soname] for soname in needed})
    depends = {re.match(r"[^ (]+", d.strip()).group(0) for d in field(deb, "Depends").split(",")}
    assert depends == owners
    if any(soname.startswith("libboost_url") for soname in needed):
        assert any(d.startswith("libboost-url") for d in depends)


def test_server_package_keeps_its_options_and_runs_as_vexor(control, unpacked):
    server = control["vexor-server"]
    assert (server / "conffiles").read_text().split() == ["/etc/default/vexor-server"]
    for script in ("postinst", "prerm", "postrm"):
        assert os.access(server / script, os.X_OK), script
        assert not (control["vexor"] / script).exists(), script

    root = unpacked["vexor-server"]
    unit = (root / "usr/lib/systemd/system/vexor-server.service").read_text()
    assert "\nExecStart=/usr/bin/vexor-server $VEXOR_SERVER_OPTS\n" in unit
    assert "\nEnvironmentFile=-/etc/default/vexor-server\n" in unit
    assert "\nUser=vexor\n" in unit
    # Every example in the options file is commented out: as installed it sets nothing.
    options = (root / "etc/default/vexor-server").read_text().splitlines()
    assert any(line.startswith("#VEXOR_SERVER_OPTS=") for line in options)
    assert all(line.startswith("#") or not line.strip() for line in options)


def test_client_user_unit_keeps_a_tunnel_up(unpacked):
    """vexor@3000 runs `vexor start 3000`, restarts it a few seconds after it ends however often
    that happens, and takes the server URL from ~/.config/vexor/env when there is one."""
    unit = (unpacked["vexor"] / CLIENT_UNIT).read_text()
    for line in ("ExecStart=/usr/bin/vexor start %i", "Restart=always", "StartLimitIntervalSec=0",
                 "EnvironmentFile=-%h/.config/vexor/env", "StandardOutput=journal",
                 "WantedBy=default.target"):
        assert f"\n{line}\n" in unit, line
    assert re.search(r"\nRestartSec=[1-9][0-9]?\n", unit)


@pytest.mark.skipif(not SYSTEMD_ANALYZE, reason="systemd-analyze is not installed")
def test_client_user_unit_passes_systemd_analyze_verify(unpacked, tmp_path):
    """The unit as a user's systemd reads it, its program where it names it: no warning at all
    (an unknown key or a bad value is only a warning). Its man page is checked on its own."""
    program = unpacked["vexor"] / "usr/bin/vexor"
    unit = tmp_path / "vexor@.service"
    unit.write_text((unpacked["vexor"] / CLIENT_UNIT).read_text()
                    .replace("ExecStart=/usr/bin/vexor ", f"ExecStart={program} "))
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    env = {**os.environ, "XDG_RUNTIME_DIR": str(runtime)}
    result = run(SYSTEMD_ANALYZE, "verify", "--user", "--man=no", unit, env=env)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")


@pytest.mark.skipif(not SYSTEMD_ANALYZE, reason="systemd-analyze is not installed")
def test_server_unit_is_valid_and_takes_away_what_the_server_does_not_need(unpacked, tmp_path):
    analyze = SYSTEMD_ANALYZE
    root = unpacked["vexor-server"]
    # The unit as installed, naming the program where it was unpacked.
    unit = tmp_path / "vexor-server.service"
    unit.write_text((root / "usr/lib/systemd/system/vexor-server.service").read_text().replace(
        "/usr/bin/vexor-server", str(root / "usr/bin/vexor-server")))
    verified = run(analyze, "verify", "--man=no", unit)
    assert (verified.returncode, verified.stderr) == (0, ""), verified.stderr
    rated = run(analyze, "security", "--offline=yes", "--no-pager", unit)
    assert rated.returncode == 0, rated.stderr
    exposure = float(re.search(r"Overall exposure level for \S+: ([0-9.]+)", rated.stdout)[1])
    # 10 is a unit that restricts nothing; the server has the network, its port and nothing more.
    assert exposure <= 2.0, rated.stdout
    settings = unit.read_text()
    for setting in ("RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX",
                    "SystemCallFilter=@system-service", "MemoryDenyWriteExecute=yes",
                    "LockPersonality=yes", "ProtectKernelTunables=yes", "#MemoryMax="):
        assert f"\n{setting}" in settings, setting


@pytest.mark.parametrize("name", PACKAGES)
def test_unpacked_program_prints_its_version_and_help(unpacked, name, version):
    program = unpacked[name] / "usr" / "bin" / name
    result = run(program, "--version")
    assert (result.returncode, result.stdout, result.stderr) == (0, f"{name} {version}\n", "")
    result = run(program, "--help")
    assert result.returncode == 0 and result.stderr == ""
    assert "--help" in result.stdout and "--version" in result.stdout


@pytest.fixture(scope="module")
def rendered(unpacked) -> dict:
    """Each installed man page as man renders it at 80 columns, with groff's warnings on."""
    pages = {}
    for name, page in MAN_PAGES.items():
        env = {**os.environ, "MANWIDTH": "80", "MANROFFOPT": "-ww", "LC_ALL": "C.UTF-8"}
        result = run("man", "-l", unpacked[name] / page.lstrip("/"), env=env)
        assert (result.returncode, result.stderr) == (0, ""), name
        pages[name] = result.stdout
    return pages


@pytest.mark.parametrize("name", PACKAGES)
def test_man_page_renders_without_warnings_in_groff(unpacked, name):
    source = gzip.decompress((unpacked[name] / MAN_PAGES[name].lstrip("/")).read_bytes())
    result = subprocess.run(["groff", "-ww", "-man", "-Tutf8", "-z"], input=source,
                            capture_output=True, timeout=TIMEOUT)
    assert (result.returncode, result.stderr) == (0, b"")


def test_man_pages_cover_every_command_option_and_setting(rendered, unpacked, version):
    vexor = unpacked["vexor"] / "usr/bin/vexor"
    server = unpacked["vexor-server"] / "usr/bin/vexor-server"
    client_options = help_options(vexor) | help_options(vexor, "start")
    must_mention = {
        "vexor": client_options | {
            "start", "status", "logout", "version", "help", "-V", "-h",
            "~/.vexor/config.json", "PERSIST_SERVER_URL", "HOME", "SSL_CERT_FILE",
            "vexor@.service", "systemctl --user enable --now vexor@3000", "~/.config/vexor/env",
            "EXIT STATUS", "FILES", "EXAMPLES", "ENVIRONMENT", "101"},
        "vexor-server": help_options(server) | {
            "-V", "-h", "/etc/default/vexor-server", "VEXOR_SERVER_OPTS", "SIGHUP",
            "EXIT STATUS", "FILES", "EXAMPLES", "ENVIRONMENT", "101"},
    }
    assert "--server-port" in client_options and "--tls-cert" in must_mention["vexor-server"]
    for name, page in rendered.items():
        missing = {word for word in must_mention[name]
                   if not re.search(rf"(?<![\w-]){re.escape(word)}(?![\w-])", page)}
        assert not missing, name
        assert page.rstrip().splitlines()[-1].startswith(f"vexor {version} ")


# A tab pressed at the end of each line, and the candidates bash-completion then offers.
COMPLETIONS = [
    ("vexor st", ["start", "status"]),
    ("vexor start --s", ["--server", "--server-port"]),
    ("vexor start 3000 --server-", ["--server-port"]),
    ("vexor ", ["help", "logout", "start", "status", "version"]),
    ("vexor help lo", ["logout"]),
    ("vexor start --server ", []),
    ("vexor-server --tls-c", ["--tls-cert"]),
    ("vexor-server --public-scheme h", ["http", "https"]),
    ("vexor-server --max-body ", []),
    ("vexor-server --tls-cert {dir}/", ["{dir}/certs", "{dir}/key.pem", "{dir}/tokens"]),
    ("vexor-server --tls-key {dir}/k", ["{dir}/key.pem"]),
    ("vexor-server --allow-tokens={dir}/t", ["{dir}/tokens"]),
]


def complete(unpacked, line) -> list:
    """The candidates the installed completion offers for a tab at the end of `line`, found as
    bash would: bash-completion loaded, words split at blanks and around '='."""
    words = [w for w in re.split(r"\s+|(=)", line) if w] + ([""] if line.endswith(" ") else [])
    program = words[0]
    script = unpacked[program] / "usr/share/bash-completion/completions" / program
    bash = f"""
        source {BASH_COMPLETION}
        source {shlex.quote(str(script))}
        COMP_WORDS=({' '.join(shlex.quote(w) for w in words)})
        COMP_CWORD=$(( ${{#COMP_WORDS[@]}} - 1 ))
        COMP_LINE={shlex.quote(line)}
        COMP_POINT=${{#COMP_LINE}}
        registered=$(complete -p {program}) || exit 3
        function=${{registered#*-F }}
        function=${{function%% *}}
        "$function" {program} "${{COMP_WORDS[COMP_CWORD]}}" "${{COMP_WORDS[COMP_CWORD-1]}}"
        printf '%s\\n' "${{COMPREPLY[@]}}"
    """
    result = run("bash", "--norc", "--noprofile", "-c", bash)
    assert (result.returncode, result.stderr) == (0, ""), line
    return sorted(c for c in result.stdout.splitlines() if c)


@pytest.mark.parametrize("line,expected", COMPLETIONS)
def test_completion_candidates(unpacked, tmp_path, line, expected):
    (tmp_path / "certs").mkdir()
    (tmp_path / "key.pem").write_text("")
    (tmp_path / "tokens").write_text("")
    candidates = complete(unpacked, line.format(dir=tmp_path))
    assert candidates == sorted(e.format(dir=tmp_path) for e in expected)


def test_completion_offers_every_option_of_the_help(unpacked):
    vexor = unpacked["vexor"] / "usr/bin/vexor"
    server = unpacked["vexor-server"] / "usr/bin/vexor-server"
    cases = [("vexor -", help_options(vexor) | {"-h", "-V"}),
             ("vexor start -", help_options(vexor, "start") | {"-h"}),
             ("vexor-server -", help_options(server) | {"-h", "-V"})]
    for line, options in cases:
        assert set(complete(unpacked, line)) == options, line


POSTINST_STUBS = {
    # getent answers from a file of names that adduser and useradd append to.
    "getent": '/usr/bin/grep -qx "$2" "$STATE/$1" 2>/dev/null',
    "adduser": 'echo "adduser $*" >>"$STATE/calls"; echo "${@: -1}" >>"$STATE/passwd"',
    "useradd": 'echo "useradd $*" >>"$STATE/calls"; echo "${@: -1}" >>"$STATE/passwd"',
    "systemctl": 'echo "systemctl $*" >>"$STATE/calls"',
}


@pytest.mark.parametrize("tool,group_exists,group_option", [
    ("adduser", False, "--group"),
    ("adduser", True, "--ingroup vexor"),
    ("useradd", False, "--user-group"),
    ("useradd", True, "--gid vexor"),
])
def test_postinst_creates_the_system_user_once(control, tmp_path, tool, group_exists,
                                                group_option):
    """The maintainer script against stand-ins for the user database tools: the first configure
    creates the user vexor (in a group vexor left from before, if there is one), the second finds
    the user and leaves it alone."""
    if group_exists:
        (tmp_path / "group").write_text("vexor\n")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, body in POSTINST_STUBS.items():
        if name in ("adduser", "useradd") and name != tool:
            continue
        stub = bin_dir / name
        stub.write_text(f"#!/bin/bash\n{body}\n")
        stub.chmod(0o755)
    # Without /usr/sbin, where the real adduser and useradd live.
    env = {"PATH": f"{bin_dir}:/usr/bin:/bin", "STATE": str(tmp_path)}
    postinst = control["vexor-server"] / "postinst"
    for _ in range(2):
        checked("/bin/sh", postinst, "configure", env=env)
    calls = [c for c in (tmp_path / "calls").read_text().splitlines()
             if not c.startswith("systemctl")]
    assert len(calls) == 1 and calls[0].startswith(f"{tool} --system {group_option} ")
    assert calls[0].endswith(" vexor")
    assert (tmp_path / "passwd").read_text() == "vexor\n"


@pytest.fixture
def destdir(tmp_path):
    yield from removed_after(tmp_path / "destdir")


def test_cmake_install_into_another_prefix(destdir):
    """The units name the programs where this install put them; the server's options file stays
    in /etc/default, where its unit reads it."""
    build = os.environ["VEXOR_BUILD_DIR"]
    env = {**os.environ, "DESTDIR": str(destdir)}
    checked("cmake", "--install", build, "--prefix", "/opt/vexor", "--component", "server",
            env=env)
    root = destdir / "opt/vexor"
    assert os.access(root / "bin/vexor-server", os.X_OK)
    unit = (root / "lib/systemd/system/vexor-server.service").read_text()
    assert "\nExecStart=/opt/vexor/bin/vexor-server $VEXOR_SERVER_OPTS\n" in unit
    assert (destdir / "etc/default/vexor-server").is_file()
    assert (root / "share/man/man8/vexor-server.8.gz").is_file()
    assert not (root / "bin/vexor").exists(), "the client is a component of its own"

    client = destdir / "client"
    checked("cmake", "--install", build, "--prefix", "/opt/vexor", "--component", "client",
            env={**os.environ, "DESTDIR": str(client)})
    unit = (client / "opt/vexor/lib/systemd/user/vexor@.service").read_text()
    assert "\nExecStart=/opt/vexor/bin/vexor start %i\n" in unit
    assert os.access(client / "opt/vexor/bin/vexor", os.X_OK)
