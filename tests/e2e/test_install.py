"""Installing: `cmake --install` of the build under test into a temporary
folder, and the Debian package that scripts/make-deb.sh makes of the release
build: its files, lintian's verdict, the same bytes from a second build in
another folder, and the installed command run as a user without root."""

import gzip
import hashlib
import os
import re
import shutil
import stat
import subprocess
import tempfile
from pathlib import Path

import pytest

from .conftest import BUILD, E2E_PORT, ROOT
from .test_login import PROMPT
from .test_release import RELEASE_BUILD, refused_as_test_port

# Where each installed file comes from.
INSTALLED = {
    "bin/tarnwick": None,
    "share/man/man1/tarnwick.1": ROOT / "man" / "tarnwick.1",
    "share/bash-completion/completions/tarnwick": ROOT / "completions" / "tarnwick.bash",
    "share/zsh/vendor-completions/_tarnwick": ROOT / "completions" / "_tarnwick",
    "share/fish/vendor_completions.d/tarnwick.fish": ROOT / "completions" / "tarnwick.fish",
}


def version_of(program):
    r = subprocess.run([str(program), "--version"], capture_output=True, timeout=30)
    assert r.returncode == 0
    return r.stdout.decode()


def test_cmake_install_puts_each_file_in_its_place(tmp_path):
    prefix = tmp_path / "prefix"
    r = subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)], capture_output=True, timeout=120)
    assert r.returncode == 0, r.stderr.decode()
    files = sorted(str(p.relative_to(prefix)) for p in prefix.rglob("*") if not p.is_dir())
    assert files == sorted(INSTALLED)
    for name, origin in INSTALLED.items():
        installed = prefix / name
        if origin is None:
            assert installed.stat().st_mode & 0o777 == 0o755
            assert installed.read_bytes() == (BUILD / "tarnwick").read_bytes()
        else:
            assert installed.stat().st_mode & 0o777 == 0o644
            assert installed.read_bytes() == origin.read_bytes(), name
    assert version_of(prefix / "bin" / "tarnwick") == version_of(BUILD / "tarnwick")


DEB = ROOT / "packaging" / "deb"
# The release build folders of the two architectures (the arm64 one cross-built).
BUILDS = {"amd64": RELEASE_BUILD, "arm64": Path(os.environ.get("TARNWICK_ARM64_BUILD", ROOT / "build-release-arm64"))}
ARM64_TOOLCHAIN = ROOT / "cmake" / "toolchains" / "aarch64-linux-gnu.cmake"
COMMON_LICENSES = Path("/usr/share/common-licenses")


def deb_field(package, name):
    r = subprocess.run(["dpkg-deb", "--field", str(package), name], capture_output=True, check=True, timeout=30)
    return r.stdout.decode().rstrip("\n")


def make_deb(build, out, program="tarnwick"):
    r = subprocess.run([str(ROOT / "scripts" / "make-deb.sh"), "--build", str(build), "--program", program,
                        "--out", str(out)], capture_output=True, timeout=300)
    assert r.returncode == 0, r.stderr.decode()
    made = list(Path(out).glob("*.deb"))
    assert len(made) == 1 and r.stdout.decode() == f"{made[0]}\n", made
    return made[0]


def release_build(arch="amd64"):
    build = BUILDS[arch]
    if not (build / "deb-settings.sh").exists() or not (build / "tarnwick").exists():
        pytest.skip(f"no built {arch} release build in {build}")
    return build


@pytest.fixture(scope="module", params=BUILDS)
def arch(request):
    return request.param


@pytest.fixture(scope="module")
def package(arch, tmp_path_factory):
    return make_deb(release_build(arch), tmp_path_factory.mktemp(f"package-{arch}"))


@pytest.fixture(scope="module")
def unpacked(package, tmp_path_factory):
    root = tmp_path_factory.mktemp("unpacked")
    subprocess.run(["dpkg-deb", "--extract", str(package), str(root)], check=True, timeout=60)
    return root


def program_version():
    return version_of(RELEASE_BUILD / "tarnwick").split()[1]


def test_the_package_is_named_for_its_changelog_version_and_the_architecture(package, arch):
    changelog = subprocess.run(["dpkg-parsechangelog", "-l", str(DEB / "changelog"), "-S", "Version"],
                               capture_output=True, check=True, timeout=30).stdout.decode().strip()
    # The program's version and the package's own revision.
    assert re.fullmatch(re.escape(program_version()) + r"-[0-9]+", changelog)
    assert (deb_field(package, "Package"), deb_field(package, "Version"), deb_field(package, "Architecture")) == \
        ("tarnwick", changelog, arch)
    assert package.name == f"tarnwick_{changelog}_{arch}.deb"


def test_the_package_depends_on_nothing_and_describes_itself(package):
    for field in ("Depends", "Pre-Depends", "Recommends"):
        assert deb_field(package, field) == ""
    assert "<" in deb_field(package, "Maintainer") and deb_field(package, "Homepage").startswith("https://")
    summary, *lines = deb_field(package, "Description").split("\n")
    assert summary and lines and all(line.startswith(" ") and len(line) < 80 for line in lines)


# The package's files other than the program, the copyright file and md5sums,
# and their sources; the .gz ones are compressed copies.
PACKAGED = {
    "usr/bin/tarnwick": DEB / "tarnwick",
    "usr/share/man/man1/tarnwick.1.gz": ROOT / "man" / "tarnwick.1",
    "usr/share/doc/tarnwick/changelog.Debian.gz": DEB / "changelog",
    "usr/share/lintian/overrides/tarnwick": DEB / "lintian-overrides",
    **{f"usr/{name}": origin for name, origin in INSTALLED.items() if name.startswith("share/") and
       not name.startswith("share/man/")},
}
PROGRAM = "usr/lib/tarnwick/tarnwick"
COPYRIGHT = "usr/share/doc/tarnwick/copyright"


def test_the_package_holds_each_file_in_its_place(unpacked, arch):
    files = sorted(str(p.relative_to(unpacked)) for p in unpacked.rglob("*") if not p.is_dir())
    assert files == sorted([*PACKAGED, PROGRAM, COPYRIGHT])
    assert (unpacked / PROGRAM).read_bytes() == (BUILDS[arch] / "tarnwick").read_bytes()
    for name, origin in PACKAGED.items():
        data = (unpacked / name).read_bytes()
        if name.endswith(".gz"):
            # gzip -9n: no name, no time (bytes 4-7), best compression (XFL 2).
            assert data[3] & 0x08 == 0 and data[4:8] == b"\0\0\0\0" and data[8] == 2, name
            data = gzip.decompress(data)
        assert data == origin.read_bytes(), name
    for path in unpacked.rglob("*"):
        want = 0o755 if path.is_dir() or str(path.relative_to(unpacked)) in ("usr/bin/tarnwick", PROGRAM) else 0o644
        assert stat.S_IMODE(path.stat().st_mode) == want, path


def with_common_licenses(text):
    """The copyright file's text with each line that names a common license
    file replaced by that file's text."""
    named = re.compile(r"On Debian systems, the full text of .* is in (/usr/share/common-licenses/[\w.-]+)\.")
    return "\n".join(Path(m.group(1)).read_text().strip("\n") if (m := named.fullmatch(line)) else line
                     for line in text.split("\n"))


def bare(text):
    return [line.strip() for line in text.split("\n") if line.strip()]


def test_the_copyright_file_is_the_notices_with_debians_common_licenses_named(unpacked):
    copyright = (unpacked / COPYRIGHT).read_text()
    notices = (ROOT / "src" / "cli" / "notices.txt").read_text()
    assert copyright.startswith("tarnwick\n\n")
    head, _, rest = copyright.partition(notices.split("\n", 1)[0])
    assert head and "statically" in head
    assert bare(with_common_licenses(rest)) == bare(notices.split("\n", 1)[1])
    # The notices hold these two licenses in full, as Debian has them.
    for name in ("Apache-2.0", "LGPL-2.1"):
        if (COMMON_LICENSES / name).exists():
            assert f"is in /usr/share/common-licenses/{name}." in copyright, name


def test_md5sums_list_every_file_with_its_digest(package, unpacked, tmp_path):
    subprocess.run(["dpkg-deb", "--control", str(package), str(tmp_path)], check=True, timeout=30)
    listed = {}
    for line in (tmp_path / "md5sums").read_text().splitlines():
        digest, name = line.split("  ", 1)
        listed[name] = digest
    assert listed == {str(p.relative_to(unpacked)): hashlib.md5(p.read_bytes()).hexdigest()
                      for p in unpacked.rglob("*") if p.is_file()}


def test_lintian_finds_no_error_and_no_warning(package):
    r = subprocess.run(["lintian", "--fail-on", "error,warning", str(package)], capture_output=True, timeout=300)
    out = r.stdout.decode()
    assert r.returncode == 0 and not re.search(r"^[EW]: ", out, re.M), out + r.stderr.decode()


def test_a_second_release_build_in_another_folder_gives_the_same_bytes(package, arch, tmp_path):
    """The release program and its package, built again from the same source
    in a folder elsewhere, are the same bytes; diffoscope shows a difference."""
    first_build = release_build(arch)
    build = tmp_path / "again"
    cross = [f"-DCMAKE_TOOLCHAIN_FILE={ARM64_TOOLCHAIN}"] if arch == "arm64" else []
    r = subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DTARNWICK_RELEASE=ON", "-DBUILD_TESTING=OFF", *cross], capture_output=True, timeout=300)
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()
    r = subprocess.run(["cmake", "--build", str(build), "-j4", "--target", "tarnwick"], capture_output=True,
                       timeout=900)
    assert r.returncode == 0, r.stdout.decode()[-4000:]
    again = make_deb(build, tmp_path / "package")
    for first, second in ((first_build / "tarnwick", build / "tarnwick"), (package, again)):
        if first.read_bytes() != second.read_bytes():
            shown = subprocess.run(["diffoscope", "--text", "-", str(first), str(second)], capture_output=True,
                                   timeout=600).stdout.decode(errors="replace") if shutil.which("diffoscope") else ""
            pytest.fail(f"{first} and {second} differ\n{shown[:20000]}")


def configured_folder(folder, cache):
    """A build folder as make-deb.sh reads it: its settings for the package,
    a program (a script), and the CMake cache with the lines CACHE, or none."""
    folder.mkdir()
    changelog = subprocess.run(["dpkg-parsechangelog", "-l", str(DEB / "changelog"), "-S", "Version"],
                               capture_output=True, check=True, timeout=30).stdout.decode().strip()
    (folder / "deb-settings.sh").write_text(f"DEB_PROGRAM_VERSION='{changelog.rsplit('-', 1)[0]}'\n"
                                            "DEB_ARCH='amd64'\nDEB_MAINTAINER='m <m@example.invalid>'\n"
                                            "DEB_HOMEPAGE='https://example.invalid'\n")
    program = folder / "tarnwick"
    program.write_text("#!/bin/sh\n")
    program.chmod(0o755)
    if cache is not None:
        (folder / "CMakeCache.txt").write_text("".join(f"{line}\n" for line in cache))
    return folder


@pytest.mark.parametrize("cache, refusal", [
    (["TARNWICK_TEST_PORT:STRING=8080", "CMAKE_BUILD_TYPE:STRING=Release"], "8080"),
    (["TARNWICK_TEST_PORT:STRING=08080"], "08080"),
    (["TARNWICK_TEST_PORT:UNINITIALIZED=1"], "1"),
    (None, None),
])
def test_make_deb_refuses_a_build_folder_with_a_test_port(tmp_path, cache, refusal):
    build = configured_folder(tmp_path / "build", cache)
    made = subprocess.run([str(ROOT / "scripts" / "make-deb.sh"), "--build", str(build)], capture_output=True,
                          timeout=120)
    why = refused_as_test_port(build, refusal) if refusal else f"{build} has no CMakeCache.txt to tell its test port"
    assert (made.returncode, made.stdout, made.stderr.decode()) == (1, b"", f"make-deb: {why}\n")
    assert list(build.glob("*.deb")) == []


def test_make_deb_packages_the_same_folder_without_a_test_port(tmp_path):
    build = configured_folder(tmp_path / "build", ["TARNWICK_TEST_PORT:STRING=", "CMAKE_BUILD_TYPE:STRING=Release"])
    assert make_deb(build, tmp_path / "out").exists()


@pytest.fixture
def user_home():
    """An empty home folder of the user nobody, who may enter it."""
    home = Path(tempfile.mkdtemp(prefix="tarnwick-home-"))
    os.chmod(home, 0o755)
    shutil.chown(home, "nobody", "nogroup")
    yield home
    shutil.rmtree(home)


@pytest.fixture(scope="module")
def installed_e2e(tmp_path_factory):
    """The package of the test-port program, unpacked: run through
    run_installed, its files appear in /usr as installed."""
    build = release_build()
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("needs root and unshare: the package's files are shown in /usr in a mount namespace")
    if not (build / "tarnwick-e2e").exists():
        pytest.skip(f"no tarnwick-e2e in {build}")
    package = make_deb(build, tmp_path_factory.mktemp("e2e-package"), program="tarnwick-e2e")
    root = tmp_path_factory.mktemp("e2e-root")
    subprocess.run(["dpkg-deb", "--extract", str(package), str(root)], check=True, timeout=60)
    return root


def run_installed(root, home, *args, env=(), home_set=True):
    """`tarnwick ARGS` from the search path, as the user nobody in the folder
    HOME, with HOME naming it unless home_set is False, and only the
    environment ENV besides, in a mount namespace whose /usr is the package's
    files over the system's."""
    inside = 'mount -t overlay overlay -o "lowerdir=$1/usr:/usr" /usr && shift && exec "$@"'
    home_var = [f"HOME={home}"] if home_set else []
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", inside, "sh", str(root),
                           "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--",
                           "env", "-i", "PATH=/usr/bin:/bin", *home_var, *env, "tarnwick", *args],
                          capture_output=True, timeout=60, cwd=home)


# Each environment of the installed command, and where it keeps the login,
# relative to the home folder.
LOGIN_FOLDERS = [
    ((), ".config/tarnwick"),
    (("XDG_CONFIG_HOME=",), ".config/tarnwick"),
    (("XDG_CONFIG_HOME={home}/xdg",), "xdg/tarnwick"),
    # A relative configuration folder is ignored.
    (("XDG_CONFIG_HOME=xdg",), ".config/tarnwick"),
    (("TARNWICK_HOME={home}/own", "XDG_CONFIG_HOME={home}/xdg"), "own"),
]


@pytest.mark.parametrize("env, folder", LOGIN_FOLDERS)
def test_the_installed_command_logs_a_user_in_once(installed_e2e, user_home, service, env, folder):
    env = [e.format(home=user_home) for e in env]
    first = run_installed(installed_e2e, user_home, "list", env=env)
    assert first.returncode == 0 and first.stderr.decode().startswith(PROMPT), first.stderr.decode()
    stored = user_home / folder / f"test-{E2E_PORT}"
    key = stored / "agent.key"
    nobody = int(subprocess.run(["id", "-u", "nobody"], capture_output=True, check=True).stdout)
    # The folder and those made above it are the user's and private.
    made = stored
    while made != user_home:
        info = os.lstat(made)
        assert (info.st_uid, stat.S_IMODE(info.st_mode)) == (nobody, 0o700), made
        made = made.parent
    assert (os.lstat(key).st_uid, stat.S_IMODE(os.lstat(key).st_mode)) == (nobody, 0o600)

    second = run_installed(installed_e2e, user_home, "list", env=env)
    assert second.returncode == 0 and PROMPT not in second.stderr.decode(), second.stderr.decode()
    assert second.stdout == first.stdout
    assert sorted(str(p.relative_to(user_home)) for p in user_home.rglob("agent.key")) == \
        [str(key.relative_to(user_home))]


NO_LOGIN_FOLDER = ("tarnwick: no folder for the login: set HOME or XDG_CONFIG_HOME to an absolute path, "
                   "or TARNWICK_HOME to the login folder\n")


# Without an absolute configuration folder the login would land in the
# package's /usr/lib/tarnwick, or below whatever folder the command ran in.
@pytest.mark.parametrize("env", [
    (),
    ("HOME=",),
    ("HOME=relative",),
    ("HOME=relative", "XDG_CONFIG_HOME=xdg"),
    ("XDG_CONFIG_HOME=", "TARNWICK_HOME="),
])
def test_the_installed_command_without_an_absolute_home_says_what_to_set(installed_e2e, user_home, env):
    refused = run_installed(installed_e2e, user_home, "list", env=env, home_set=False)
    assert (refused.returncode, refused.stdout, refused.stderr.decode()) == (1, b"", NO_LOGIN_FOLDER)
    assert list(user_home.iterdir()) == []


def test_the_installed_command_needs_no_home_with_tarnwick_home(installed_e2e, user_home):
    version = run_installed(installed_e2e, user_home, "--version", env=[f"TARNWICK_HOME={user_home}/own"],
                            home_set=False)
    assert (version.returncode, version.stdout.decode()) == (0, version_of(RELEASE_BUILD / "tarnwick-e2e"))


def test_the_installed_command_is_the_program_with_its_arguments_and_status(installed_e2e, user_home):
    version = run_installed(installed_e2e, user_home, "--version")
    assert (version.returncode, version.stdout.decode()) == (0, version_of(RELEASE_BUILD / "tarnwick-e2e"))
    wrong = run_installed(installed_e2e, user_home, "no-such-command")
    direct = subprocess.run([str(RELEASE_BUILD / "tarnwick-e2e"), "no-such-command"], capture_output=True,
                            timeout=30, env={"PATH": "/usr/bin:/bin", "TARNWICK_HOME": str(user_home / "x")})
    assert (wrong.returncode, wrong.stdout, wrong.stderr) == (direct.returncode, direct.stdout, direct.stderr)
    assert wrong.returncode != 0
    assert list(user_home.iterdir()) == []
