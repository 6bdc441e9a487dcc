"""The --licenses text names exactly the libraries that are linked into the
program: the archives of a static release (from its link map), or the shared
libraries of a normal build (from ldd) and the libssh2 that it builds and links
in statically, each in a block of the notices layout; and it names the libssh2
version, the Debian source package and the patches that the build compiled."""

import os
import re
import subprocess
from pathlib import Path

import pytest

from .conftest import BUILD, ROOT

RELEASE_BUILD = Path(os.environ.get("TARNWICK_RELEASE_BUILD", ROOT / "build-release"))
NORMAL_BUILD = Path(os.environ.get("TARNWICK_NORMAL_BUILD", BUILD))

# Which notice block covers a library, by the library's file name.
COVERED_BY = [
    (r"^lib(stdc\+\+|supc\+\+|gcc|gcc_eh|gcc_s)(?=[.-])", "GCC runtime"),
    (r"^libboost_", "Boost"),
    (r"^lib(c|m|pthread|dl|rt|resolv|mvec)(?=[.-])|^ld-linux", "GNU C Library"),
    (r"^lib(ssl|crypto)(?=[.-])", "OpenSSL"),
    (r"^libssh2(?=[.-])", "libssh2"),
    (r"^libz(?=[.-])", "zlib"),
]


def notice_blocks(text):
    """(names line, copyright line, wording) of each block. After the text's title line and a
    blank line, a block is its names line ("Names (Licence)"), a blank line, one copyright line,
    a blank line and the licence wording, which runs to the blank line before the next block."""
    lines = text.split("\n")
    starts = [i for i in range(2, len(lines) - 4)
              if lines[i - 1] == "" and lines[i].endswith(")") and lines[i + 1] == ""
              and lines[i + 2].startswith("Copyright")
              and lines[i + 3] == "" and lines[i + 4]]
    assert starts and starts[0] == 2, "the first block follows the title line and a blank line"
    ends = [i - 1 for i in starts[1:]] + [len(lines) - 1]
    return [(lines[i], lines[i + 2], "\n".join(lines[i + 4:end])) for i, end in zip(starts, ends)]


def notice_titles(text):
    return [names for names, _, _ in notice_blocks(text)]


def blocks_needed(libraries):
    needed = set()
    for name in libraries:
        blocks = [block for pattern, block in COVERED_BY if re.search(pattern, name)]
        assert blocks, f"no notice covers {name}: add its block to src/cli/notices.txt"
        needed.add(blocks[0])
    return needed


def assert_notices_match(program, libraries):
    text = subprocess.run([str(program), "--licenses"], capture_output=True, check=True).stdout.decode()
    titles = notice_titles(text)
    needed = blocks_needed(libraries)
    for block in needed:
        assert any(block in title for title in titles), f"--licenses lacks a block for {block}"
    for title in titles:
        assert any(block in title for block in needed), f"--licenses names a library that is not linked: {title}"


def linked_archives(link_map):
    """Archives that contributed members, from the linker's map."""
    text = link_map.read_text(errors="replace")
    section = text.split("Archive member included to satisfy reference by file (symbol)", 1)[1]
    section = section.split("\n\n", 1)[0] if "\nDiscarded input sections" not in section else \
        section.split("Discarded input sections", 1)[0]
    archives = {Path(m).name for m in re.findall(r"^(\S+\.a)\(", section, re.M)}
    return {a for a in archives if not a.startswith("libtw_")}


def built_in_libssh2(program):
    """libssh2.a when the (unstripped) program defines libssh2's functions itself."""
    out = subprocess.run(["nm", "--defined-only", str(program)], capture_output=True, check=True).stdout.decode()
    return {"libssh2.a"} if re.search(r" T libssh2_session_init_ex$", out, re.M) else set()


def cache_entry(build, name):
    """The value of a variable in the build folder's CMakeCache.txt."""
    for line in (build / "CMakeCache.txt").read_text().splitlines():
        key, _, value = line.partition("=")
        if key.split(":")[0] == name:
            return value
    raise AssertionError(f"{build}/CMakeCache.txt has no {name}")


def test_notices_of_the_normal_build_match_its_shared_libraries():
    program = NORMAL_BUILD / "tarnwick"
    out = subprocess.run(["ldd", str(program)], capture_output=True, check=True).stdout.decode()
    libraries = {Path(line.split()[0]).name for line in out.splitlines()
                 if line.strip() and not line.strip().startswith("linux-vdso")}
    assert_notices_match(program, libraries | built_in_libssh2(program))


@pytest.mark.skipif(not (RELEASE_BUILD / "tarnwick.map").exists(), reason="no release build")
def test_notices_of_the_release_build_match_its_link_map():
    archives = linked_archives(RELEASE_BUILD / "tarnwick.map")
    assert {"libssh2.a", "libssl.a", "libcrypto.a", "libz.a", "libc.a"} <= archives
    assert_notices_match(RELEASE_BUILD / "tarnwick", archives)


@pytest.mark.skipif(not (RELEASE_BUILD / "tarnwick").exists(), reason="no release build")
def test_release_program_needs_no_shared_library():
    out = subprocess.run(["ldd", str(RELEASE_BUILD / "tarnwick")], capture_output=True).stdout.decode() + \
        subprocess.run(["ldd", str(RELEASE_BUILD / "tarnwick")], capture_output=True).stderr.decode()
    assert "not a dynamic executable" in out


@pytest.mark.parametrize("build", [
    NORMAL_BUILD,
    pytest.param(RELEASE_BUILD, marks=pytest.mark.skipif(not (RELEASE_BUILD / "tarnwick").exists(), reason="no release build")),
], ids=["normal", "release"])
def test_notices_name_the_libssh2_that_the_build_compiled(build):
    text = subprocess.run([str(build / "tarnwick"), "--licenses"], capture_output=True, check=True).stdout.decode()
    version = cache_entry(build, "TARNWICK_LIBSSH2_VERSION")
    titles = [title for title in notice_titles(text) if title.startswith("libssh2")]
    assert titles == [f"libssh2 {version} (BSD 3-Clause License; parts under the ISC License)"]
    # Empty when the build links the system's libssh2.
    debian = cache_entry(build, "TARNWICK_LIBSSH2_DEBIAN_VERSION")
    if debian:
        [wording] = [wording for names, _, wording in notice_blocks(text) if names.startswith("libssh2")]
        assert f"Debian's source package libssh2 {debian}," in wording
        # Each of our patches, by the first line of its header, one a line.
        listed = [line.strip() for line in wording.split("\n") if line.startswith("  ")]
        patches = sorted((ROOT / "patches" / "libssh2").glob("*.patch"))
        assert patches and all(p.read_text().split("\n", 1)[0] in listed for p in patches)
