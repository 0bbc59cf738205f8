#!/usr/bin/env python3
"""Reads the bridge executable's resources back and checks them: the icon group, the version block and the
manifest; and that it is a console program. Resources are listed and extracted with wrestool (icoutils) and the file is identified with
MinGW's objdump; the binary structures are parsed here.

    check_resources.py <TembrixSarvelion.exe> <app-icon.png>

Prints one line per check ("ok" or "FAIL" with what was found), then "N passed, M failed"; exits non-zero
when any check failed.
"""
import re
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24

EXPECTED_STRINGS = {
    "CompanyName": "Tembrix",
    "FileDescription": "Tembrix Sarvelion Bridge",
    "FileVersion": "1.0.0.0",
    "InternalName": "TembrixSarvelion",
    "OriginalFilename": "TembrixSarvelion.exe",
    "ProductName": "Tembrix Sarvelion Bridge",
    "ProductVersion": "1.0.0.0",
}
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"

ASM_V1 = "urn:schemas-microsoft-com:asm.v1"
ASM_V3 = "urn:schemas-microsoft-com:asm.v3"
COMPAT_V1 = "urn:schemas-microsoft-com:compatibility.v1"
WS_2005 = "http://schemas.microsoft.com/SMI/2005/WindowsSettings"
WS_2016 = "http://schemas.microsoft.com/SMI/2016/WindowsSettings"


NOTHING = object()


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, what, ok, found=NOTHING):
        if ok:
            self.passed += 1
            print(f"ok    {what}")
        else:
            self.failed += 1
            print(f"FAIL  {what}" + ("" if found is NOTHING else f" (found: {found!r})"))
        return bool(ok)


def run(*args):
    return subprocess.run(args, check=True, capture_output=True).stdout


# --- the resource list -----------------------------------------------------------------------------------

LIST_LINE = re.compile(r"--type=(\d+) --name=(?:'([^']*)'|(\d+)) --language=(\d+)")


def list_resources(exe):
    """(type, name, language) in the order of the resource directory; a name is a str or an int."""
    out = []
    for line in run("wrestool", "-l", exe).decode().splitlines():
        m = LIST_LINE.search(line)
        if m:
            name = m.group(2) if m.group(2) is not None else int(m.group(3))
            out.append((int(m.group(1)), name, int(m.group(4))))
    return out


def extract(exe, rtype, name, language=None):
    args = ["wrestool", "-x", "--raw", f"--type={rtype}", f"--name={name}"]
    if language is not None:
        args.append(f"--language={language}")
    return run(*args, exe)


# --- the version block -----------------------------------------------------------------------------------


def parse_version_node(data, pos):
    """One node of a version block: (key, value bytes, children, end)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, pos)
    end = pos + length
    key_start = pos + 6
    key_end = key_start
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[key_start:key_end].decode("utf-16-le")
    value_start = (key_end + 2 + 3) & ~3
    # Text values count characters, binary ones bytes.
    value_size = value_length * 2 if kind == 1 else value_length
    value = data[value_start:min(value_start + value_size, end)]
    children = []
    child = (value_start + value_size + 3) & ~3
    while child < end:
        node = parse_version_node(data, child)
        children.append(node)
        child = (node[3] + 3) & ~3
    return key, value, children, end


def check_version(c, exe, resources):
    versions = [r for r in resources if r[0] == RT_VERSION]
    if not c.check("one version block", len(versions) == 1, versions):
        return
    data = extract(exe, RT_VERSION, versions[0][1], versions[0][2])
    key, fixed, children, _ = parse_version_node(data, 0)
    c.check('version block key "VS_VERSION_INFO"', key == "VS_VERSION_INFO", key)
    if c.check("fixed file info present", len(fixed) == 52 and struct.unpack_from("<I", fixed)[0] == 0xFEEF04BD):
        fv_ms, fv_ls, pv_ms, pv_ls = struct.unpack_from("<IIII", fixed, 8)
        c.check("FILEVERSION 1,0,0,0", (fv_ms, fv_ls) == (0x00010000, 0), (hex(fv_ms), hex(fv_ls)))
        c.check("PRODUCTVERSION 1,0,0,0", (pv_ms, pv_ls) == (0x00010000, 0), (hex(pv_ms), hex(pv_ls)))

    blocks = {k: ch for k, _, ch, _ in children}
    tables = {k: ch for k, _, ch, _ in blocks.get("StringFileInfo", [])}
    c.check('one string table, "040904B0"', list(tables) == ["040904B0"], list(tables))
    strings = {k: v.decode("utf-16-le").rstrip("\0") for k, v, _, _ in tables.get("040904B0", [])}
    for name, want in EXPECTED_STRINGS.items():
        c.check(f'{name} "{want}"', strings.get(name) == want, strings.get(name))
    extra = sorted(set(strings) - set(EXPECTED_STRINGS))
    c.check("no other version strings", not extra, extra)

    variables = {k: v for k, v, _, _ in blocks.get("VarFileInfo", [])}
    translation = variables.get("Translation", b"")
    pairs = [struct.unpack_from("<HH", translation, i) for i in range(0, len(translation) - 3, 4)]
    c.check("Translation 0x409, 1200", pairs == [(0x409, 1200)], [(hex(a), b) for a, b in pairs])


# --- the icon --------------------------------------------------------------------------------------------


def check_icon(c, exe, resources, artwork):
    groups = [r for r in resources if r[0] == RT_GROUP_ICON]
    if not c.check('icon group "APP" is the first icon group', groups and groups[0][1] == "APP",
                   [g[1] for g in groups]):
        return
    group = extract(exe, RT_GROUP_ICON, "APP", groups[0][2])
    reserved, kind, count = struct.unpack_from("<HHH", group)
    if not c.check("the group holds one image", (reserved, kind, count) == (0, 1, 1) and len(group) == 6 + 14,
                   (reserved, kind, count, len(group))):
        return
    width, height, colours, _, planes, bits, size, image_id = struct.unpack_from("<BBBBHHIH", group, 6)
    c.check("group entry: 256x256 (stored as 0x0), 1 plane, 32 bits per pixel",
            (width, height, colours, planes, bits) == (0, 0, 0, 1, 32), (width, height, colours, planes, bits))

    images = [r for r in resources if r[0] == RT_ICON and r[1] == image_id]
    if not c.check(f"icon image {image_id} exists", len(images) == 1, images):
        return
    image = extract(exe, RT_ICON, image_id, images[0][2])
    c.check("group entry size matches the image", size == len(image), (size, len(image)))
    is_png = image[:8] == b"\x89PNG\r\n\x1a\n" and image[12:16] == b"IHDR"
    if c.check("the image is a PNG", is_png, image[:16]):
        png_width, png_height, depth, colour_type = struct.unpack_from(">IIBB", image, 16)
        c.check("PNG 256x256", (png_width, png_height) == (256, 256), (png_width, png_height))
        c.check("PNG 32 bits per pixel (bit depth 8, colour type 6 RGBA)", (depth, colour_type) == (8, 6),
                (depth, colour_type))
    with open(artwork, "rb") as f:
        c.check(f"the image is {artwork}", image == f.read())


# --- the manifest ----------------------------------------------------------------------------------------


def check_manifest(c, exe, resources):
    manifests = [r for r in resources if r[0] == RT_MANIFEST]
    # The loader reads the executable's manifest from id 1; a second one (a toolchain's default) must not
    # have been linked in beside ours.
    if not c.check("exactly one manifest, id 1", [m[1] for m in manifests] == [1], manifests):
        if not manifests:
            return
    text = extract(exe, RT_MANIFEST, manifests[0][1], manifests[0][2])
    try:
        root = ET.fromstring(text)
    except ET.ParseError as e:
        c.check("the manifest is well-formed XML", False, str(e))
        return

    def q(ns, tag):
        return f"{{{ns}}}{tag}"

    c.check("root <assembly manifestVersion=1.0>",
            root.tag == q(ASM_V1, "assembly") and root.get("manifestVersion") == "1.0", (root.tag, root.attrib))
    identity = root.find(q(ASM_V1, "assemblyIdentity"))
    want_identity = {"type": "win32", "name": "Tembrix.Sarvelion.Bridge", "version": "1.0.0.0",
                     "processorArchitecture": "*"}
    c.check("assembly identity Tembrix.Sarvelion.Bridge 1.0.0.0, any processor, win32",
            identity is not None and dict(identity.attrib) == want_identity,
            None if identity is None else dict(identity.attrib))
    description = root.find(q(ASM_V1, "description"))
    c.check('description "Tembrix Sarvelion Bridge"',
            description is not None and description.text == "Tembrix Sarvelion Bridge",
            None if description is None else description.text)

    supported = [e.get("Id") for e in root.iter(q(COMPAT_V1, "supportedOS"))]
    c.check("supportedOS: Windows 10 and 11 (one GUID covers both)", supported == [WINDOWS_10_AND_11], supported)

    settings = [s for a in root.findall(q(ASM_V3, "application")) for s in a.findall(q(ASM_V3, "windowsSettings"))]
    awareness = [e.text for s in settings for e in s.findall(q(WS_2016, "dpiAwareness"))]
    parsed = [[v.strip() for v in (t or "").split(",")] for t in awareness]
    c.check("dpiAwareness PerMonitorV2, falling back to System", parsed == [["PerMonitorV2", "System"]], awareness)
    aware = [(e.text or "").strip() for s in settings for e in s.findall(q(WS_2005, "dpiAware"))]
    c.check("dpiAware true", aware == ["true"], aware)

    levels = [dict(e.attrib) for e in root.iter(q(ASM_V3, "requestedExecutionLevel"))]
    c.check("requestedExecutionLevel asInvoker, uiAccess false",
            levels == [{"level": "asInvoker", "uiAccess": "false"}], levels)

    dependencies = [dict(e.attrib) for d in root.findall(q(ASM_V1, "dependency"))
                    for a in d.findall(q(ASM_V1, "dependentAssembly")) for e in a.findall(q(ASM_V1, "assemblyIdentity"))]
    want_dependency = {"type": "win32", "name": "Microsoft.Windows.Common-Controls", "version": "6.0.0.0",
                       "processorArchitecture": "*", "publicKeyToken": "6595b64144ccf1df", "language": "*"}
    c.check("depends on Microsoft.Windows.Common-Controls 6.0.0.0", dependencies == [want_dependency],
            dependencies)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    exe, artwork = sys.argv[1], sys.argv[2]
    c = Checks()
    try:
        headers = run("x86_64-w64-mingw32-objdump", "-h", exe).decode()
    except subprocess.CalledProcessError as e:
        headers = e.stderr.decode().strip()
    if not c.check("a 64-bit Windows executable (pei-x86-64)", "file format pei-x86-64" in headers, headers):
        print(f"{c.passed} passed, {c.failed} failed")
        sys.exit(1)
    c.check("one .rsrc section", len(re.findall(r"\s\.rsrc\s", headers)) == 1)
    # A console program: without a dashboard window on Windows the console is the operator's sight of the
    # bridge and the plain way to stop it.
    with open(exe, "rb") as f:
        image = f.read(4096)
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    subsystem = struct.unpack_from("<H", image, pe + 24 + 68)[0]
    c.check("subsystem: Windows console (3)", subsystem == 3, subsystem)
    resources = list_resources(exe)
    check_icon(c, exe, resources, artwork)
    check_version(c, exe, resources)
    check_manifest(c, exe, resources)
    print(f"{c.passed} passed, {c.failed} failed")
    sys.exit(1 if c.failed else 0)


if __name__ == "__main__":
    main()
