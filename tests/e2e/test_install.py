"""Installing: `cmake --install` of the build under test, and the Debian
package that `cpack -G DEB` makes of the release build, each into a
temporary folder."""

import platform
import subprocess

import pytest

from conftest import BUILD, ROOT
from test_release import RELEASE_BUILD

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


def deb_field(package, name):
    r = subprocess.run(["dpkg-deb", "--field", str(package), name], capture_output=True, check=True, timeout=30)
    return r.stdout.decode().rstrip("\n")


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    config = RELEASE_BUILD / "CPackConfig.cmake"
    if not config.exists():
        pytest.skip(f"no release build with a package configuration in {RELEASE_BUILD}")
    out = tmp_path_factory.mktemp("package")
    r = subprocess.run(["cpack", "-G", "DEB", "--config", str(config), "-B", str(out)], capture_output=True,
                       timeout=300)
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()
    made = list(out.glob("*.deb"))
    assert len(made) == 1, made
    return made[0]


def test_the_package_is_named_for_the_program_version_and_architecture(package):
    arch = {"x86_64": "amd64", "aarch64": "arm64"}[platform.machine()]
    version = version_of(RELEASE_BUILD / "tarnwick").split()[1]
    assert (deb_field(package, "Package"), deb_field(package, "Version"), deb_field(package, "Architecture")) == \
        ("tarnwick", version, arch)
    assert package.name == f"tarnwick_{version}_{arch}.deb"


def test_the_package_depends_on_nothing_and_describes_itself(package):
    for field in ("Depends", "Pre-Depends", "Recommends"):
        assert deb_field(package, field) == ""
    assert "<" in deb_field(package, "Maintainer") and deb_field(package, "Homepage").startswith("https://")
    summary, *lines = deb_field(package, "Description").split("\n")
    assert summary and lines and all(line.startswith(" ") and len(line) < 80 for line in lines)


def test_the_package_holds_the_installed_files_under_usr(package, tmp_path):
    subprocess.run(["dpkg-deb", "--extract", str(package), str(tmp_path)], check=True, timeout=60)
    files = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if not p.is_dir())
    assert files == sorted(f"usr/{name}" for name in INSTALLED)
    assert (tmp_path / "usr/bin/tarnwick").read_bytes() == (RELEASE_BUILD / "tarnwick").read_bytes()
    for name, origin in INSTALLED.items():
        if origin is not None:
            assert (tmp_path / "usr" / name).read_bytes() == origin.read_bytes(), name
