#!/usr/bin/env python3
"""Checks the resources of a Windows program from the file itself: the version information
(file and product version, product name, company), an icon group and the application manifest
(UTF-8 active code page, long-path awareness, the supported Windows versions).

usage: check_resources.py EXE VERSION
"""
import re
import struct
import sys

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24


def resources(data):
    """{type id: [resource bytes, ...]} from the .rsrc section of a PE file."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    nsections, = struct.unpack_from("<H", data, pe + 6)
    optsize, = struct.unpack_from("<H", data, pe + 20)
    table = pe + 24 + optsize
    for i in range(nsections):
        name, vsize, va, rawsize, rawptr = struct.unpack_from("<8sIIII", data, table + 40 * i)
        if name.rstrip(b"\0") == b".rsrc":
            break
    else:
        return {}
    sec = data[rawptr:rawptr + rawsize]

    def entries(off):
        named, ids = struct.unpack_from("<HH", sec, off + 12)
        for k in range(named + ids):
            ident, target = struct.unpack_from("<II", sec, off + 16 + 8 * k)
            yield ident, target

    def leaves(target):
        if target & 0x80000000:
            for _, t in entries(target & 0x7FFFFFFF):
                yield from leaves(t)
        else:
            rva, size = struct.unpack_from("<II", sec, target)
            yield sec[rva - va:rva - va + size]

    out = {}
    for ident, target in entries(0):
        out[ident] = list(leaves(target))
    return out


def check(path, version):
    res = resources(open(path, "rb").read())
    problems = []
    if not res.get(RT_GROUP_ICON) or not res.get(RT_ICON):
        problems.append("no icon")
    ver = b"".join(res.get(RT_VERSION, [])).decode("utf-16-le", "replace")
    if not ver:
        problems.append("no version information")
    for key, want in (("FileVersion", version), ("ProductVersion", version),
                      ("ProductName", "Corvane Voza"), ("CompanyName", "Corvane")):
        if not re.search(key + r"\0+" + re.escape(want) + r"\0", ver):
            problems.append(f"version information: {key} is not {want!r}")
    # The fixed part: file version major.minor in one DWORD, patch.build in the next.
    fixed = res.get(RT_VERSION, [b""])[0]
    at = fixed.find(struct.pack("<I", 0xFEEF04BD))
    if at >= 0:
        ms, ls = struct.unpack_from("<II", fixed, at + 8)
        got = f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}"
        if got != version:
            problems.append(f"fixed file version {got}, not {version}")
    else:
        problems.append("version information without its fixed part")
    manifest = b"".join(res.get(RT_MANIFEST, [])).decode("utf-8", "replace")
    for what, pattern in (("UTF-8 active code page", r"<activeCodePage[^>]*>UTF-8</activeCodePage>"),
                          ("long-path awareness", r"<longPathAware[^>]*>true</longPathAware>"),
                          ("Windows 10 and 11 as supported", r"supportedOS Id=\"\{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a\}\""),
                          ("the asInvoker execution level", r"requestedExecutionLevel level=\"asInvoker\"")):
        if not re.search(pattern, manifest):
            problems.append(f"manifest: no {what}")
    return problems


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    problems = check(sys.argv[1], sys.argv[2])
    name = sys.argv[1].rsplit("/", 1)[-1]
    if problems:
        for p in problems:
            print(f"{name}: {p}", file=sys.stderr)
        return 1
    print(f"{name}: version {sys.argv[2]}, icon and manifest present")
    return 0


if __name__ == "__main__":
    sys.exit(main())
