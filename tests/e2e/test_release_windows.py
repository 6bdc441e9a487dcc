"""The Windows program, cross-built with MinGW-w64 the release way
(tarnwick-windows-amd64.exe): one x86-64 console program that needs only
Windows' own DLLs, stripped and without a time stamp, the same bytes from a
second build in another folder; under wine it says its version, and its
notices name exactly the libraries of its link map."""

import os
import re
import shutil
import struct
import subprocess
from pathlib import Path

import pytest

from .conftest import ROOT
from .test_notices import linked_archives, notice_titles

WINDOWS_RELEASE_BUILD = Path(os.environ.get("TARNWICK_WINDOWS_RELEASE_BUILD", ROOT / "build-release-windows-amd64"))
PROGRAM = WINDOWS_RELEASE_BUILD / "tarnwick.exe"
TOOLCHAIN = ROOT / "cmake" / "toolchains" / "x86_64-w64-mingw32.cmake"
OBJDUMP = "x86_64-w64-mingw32-objdump"

have_program = pytest.mark.skipif(not PROGRAM.exists(), reason="no Windows release build")

# DLLs that every Windows 10 has; the C++ runtime, libgcc, winpthread,
# OpenSSL, zlib and libssh2 are inside the program.
SYSTEM_DLLS = {"advapi32.dll", "bcrypt.dll", "crypt32.dll", "gdi32.dll", "iphlpapi.dll", "kernel32.dll",
               "msvcrt.dll", "mswsock.dll", "ntdll.dll", "ole32.dll", "oleaut32.dll", "secur32.dll", "shell32.dll",
               "shlwapi.dll", "user32.dll", "userenv.dll", "ws2_32.dll"}


# Which notice block covers an archive of the link map; None for the import
# libraries of Windows' own DLLs, which hold no code of their authors'.
COVERED_BY = [
    (r"^lib(stdc\+\+|supc\+\+|gcc|gcc_eh)\.a$", "GCC runtime"),
    (r"^libtarnwick_boost_json\.a$", "Boost"),
    (r"^lib(ssl|crypto)\.a$", "OpenSSL"),
    (r"^libssh2\.a$", "libssh2"),
    (r"^libz\.a$", "zlib"),
    # ws2_32's archive carries the runtime's own getaddrinfo fallback code.
    (r"^lib(mingw32|mingwex|msvcrt|ws2_32)\.a$", "MinGW-w64 runtime"),
    (r"^libpthread\.a$", "winpthreads"),
    (r"^lib(advapi32|bcrypt|crypt32|gdi32|iphlpapi|kernel32|mswsock|ole32|oleaut32|secur32|shell32|shlwapi|user32"
     r"|userenv)\.a$", None),
]


def wine(*args):
    return subprocess.run([str(ROOT / "scripts" / "wine-run.sh"), str(WINDOWS_RELEASE_BUILD / "wine"), str(PROGRAM),
                           *args], capture_output=True, timeout=120)


def pe_header(path):
    """The fields of a PE file's COFF and optional headers that the tests read."""
    data = path.read_bytes()
    (at,) = struct.unpack_from("<I", data, 0x3C)
    assert data[:2] == b"MZ" and data[at:at + 4] == b"PE\0\0"
    machine, _, stamp, symbols_at, symbols = struct.unpack_from("<HHIII", data, at + 4)
    optional = at + 24
    (magic,) = struct.unpack_from("<H", data, optional)
    (subsystem,) = struct.unpack_from("<H", data, optional + 68)
    return {"machine": machine, "stamp": stamp, "symbols_at": symbols_at, "symbols": symbols, "magic": magic,
            "subsystem": subsystem}


@have_program
def test_the_program_is_a_64_bit_console_program_without_a_time_stamp_or_symbols():
    header = pe_header(PROGRAM)
    assert (header["machine"], header["magic"], header["subsystem"]) == (0x8664, 0x20B, 3)
    assert header["stamp"] == 0
    assert (header["symbols_at"], header["symbols"]) == (0, 0)
    sections = subprocess.run([OBJDUMP, "-h", str(PROGRAM)], capture_output=True, check=True).stdout.decode()
    assert ".debug_" not in sections


@have_program
def test_the_program_needs_only_the_systems_own_dlls():
    imports = subprocess.run([OBJDUMP, "-p", str(PROGRAM)], capture_output=True, check=True).stdout.decode()
    dlls = {name.lower() for name in re.findall(r"DLL Name: (\S+)", imports)}
    assert "kernel32.dll" in dlls
    assert dlls <= SYSTEM_DLLS, sorted(dlls - SYSTEM_DLLS)


@have_program
def test_the_program_is_under_10_mib():
    """8.7 MiB: without the link-time optimisation and the size-optimised Beast
    code of the Linux program, which GCC 12 for MinGW-w64 cannot build."""
    assert PROGRAM.stat().st_size < 10 * 1024 * 1024


have_wine = pytest.mark.skipif(not shutil.which("wine"), reason="wine is not installed")


@have_program
@have_wine
def test_the_program_says_its_version_under_wine():
    r = wine("--version")
    assert (r.returncode, r.stdout) == (0, b"tarnwick 3 (windows/amd64)\n"), r.stderr.decode(errors="replace")


@have_program
@have_wine
def test_the_notices_name_exactly_the_libraries_of_the_link_map():
    archives = linked_archives(WINDOWS_RELEASE_BUILD / "tarnwick.map")
    assert {"libssh2.a", "libssl.a", "libcrypto.a", "libz.a", "libstdc++.a", "libmingwex.a", "libpthread.a"} <= archives
    needed = set()
    for name in archives:
        blocks = [block for pattern, block in COVERED_BY if re.search(pattern, name)]
        assert blocks, f"no notice covers {name}: add its block to src/cli/notices_windows.txt"
        needed.update(block for block in blocks[:1] if block)
    r = wine("--licenses")
    assert r.returncode == 0, r.stderr.decode(errors="replace")
    titles = notice_titles(r.stdout.decode())
    for block in needed:
        assert any(block in title for title in titles), f"--licenses lacks a block for {block}"
    for title in titles:
        assert any(block in title for block in needed), f"--licenses names a library that is not linked: {title}"


@have_program
def test_a_second_build_in_another_folder_gives_the_same_bytes(tmp_path):
    """The release settings of the test command's build, in a folder
    elsewhere; diffoscope shows a difference."""
    build = tmp_path / "again"
    r = subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja", f"-DCMAKE_TOOLCHAIN_FILE={TOOLCHAIN}",
                        "-DCMAKE_BUILD_TYPE=Release", "-DTARNWICK_RELEASE=ON", "-DBUILD_TESTING=OFF"],
                       capture_output=True, timeout=300)
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()
    r = subprocess.run(["cmake", "--build", str(build), "-j4", "--target", "tarnwick"], capture_output=True,
                       timeout=900)
    assert r.returncode == 0, r.stdout.decode()[-4000:]
    again = build / "tarnwick.exe"
    if PROGRAM.read_bytes() != again.read_bytes():
        shown = subprocess.run(["diffoscope", "--text", "-", str(PROGRAM), str(again)], capture_output=True,
                               timeout=600).stdout.decode(errors="replace") if shutil.which("diffoscope") else ""
        pytest.fail(f"{PROGRAM} and {again} differ\n{shown[:20000]}")
