"""A build backend (PEP 517, PEP 660) for this one pure-Python package.

It reads the name, version, summary, Python requirement and entry points
from pyproject.toml and packs the ruved/ folder into a wheel, a source
archive, or an editable wheel that points at this folder. Nothing is
fetched: pip finds this file through backend-path and installs no build
requirement.
"""

import base64
import hashlib
import io
import os
import tarfile
import zipfile

try:
    import tomllib
except ModuleNotFoundError:  # Python before 3.11
    import tomli as tomllib

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = "ruved"


def _project():
    with open(os.path.join(HERE, "pyproject.toml"), "rb") as f:
        return tomllib.load(f)["project"]


def _dist_name(project):
    return "%s-%s" % (project["name"], project["version"])


def _metadata(project):
    lines = [
        "Metadata-Version: 2.1",
        "Name: " + project["name"],
        "Version: " + project["version"],
        "Summary: " + project.get("description", ""),
    ]
    if "requires-python" in project:
        lines.append("Requires-Python: " + project["requires-python"])
    return "\n".join(lines) + "\n"


def _entry_points(project):
    text = ""
    for group, entries in project.get("entry-points", {}).items():
        text += "[%s]\n" % group
        text += "".join("%s = %s\n" % item for item in entries.items())
    return text


def _package_files():
    root = os.path.join(HERE, PACKAGE)
    for name in sorted(os.listdir(root)):
        if name.endswith(".py"):
            yield PACKAGE + "/" + name, os.path.join(root, name)


def _write_wheel(wheel_directory, files):
    """Writes a wheel of files ({archive name: bytes}) plus its dist-info."""
    project = _project()
    dist = _dist_name(project)
    info = dist + ".dist-info/"
    files = dict(files)
    files[info + "METADATA"] = _metadata(project).encode()
    files[info + "WHEEL"] = (
        b"Wheel-Version: 1.0\nGenerator: ruved_build\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    )
    files[info + "entry_points.txt"] = _entry_points(project).encode()
    record = ""
    for name, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
        record += "%s,sha256=%s,%d\n" % (name, digest.decode(), len(data))
    record += info + "RECORD,,\n"
    files[info + "RECORD"] = record.encode()
    wheel = dist + "-py3-none-any.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel), "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files.items():
            z.writestr(name, data)
    return wheel


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    files = {}
    for name, path in _package_files():
        with open(path, "rb") as f:
            files[name] = f.read()
    return _write_wheel(wheel_directory, files)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A path file puts this folder on sys.path: the sources are used in place.
    return _write_wheel(wheel_directory, {PACKAGE + "_editable.pth": (HERE + "\n").encode()})


def build_sdist(sdist_directory, config_settings=None):
    dist = _dist_name(_project())
    name = dist + ".tar.gz"
    members = ["pyproject.toml", "ruved_build.py"] + [n for n, _ in _package_files()]
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as tar:
        for member in members:
            tar.add(os.path.join(HERE, member), arcname=dist + "/" + member)
        pkg_info = _metadata(_project()).encode()
        entry = tarfile.TarInfo(dist + "/PKG-INFO")
        entry.size = len(pkg_info)
        tar.addfile(entry, io.BytesIO(pkg_info))
    return name
