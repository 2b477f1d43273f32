"""The build backend of the package: setuptools, found without a package index.

pip builds in an isolated environment and would fetch setuptools from the index, which a
test bench or a lab machine often cannot reach. This backend needs nothing installed in
that environment: it uses the setuptools of the interpreter (Debian's python3-setuptools)
and hands every hook to setuptools.build_meta. What setuptools would ask pip to install
(the wheel package, for older setuptools) comes from the interpreter too (python3-wheel).
"""

import os
import site
import sys
import sysconfig


def _setuptools_paths():
    # The interpreter's own site directories, which the isolated build hides.
    candidates = []
    try:
        candidates += site.getsitepackages()
    except AttributeError:
        pass
    for scheme in ("purelib", "platlib"):
        for prefix in (sys.base_prefix, sys.prefix):
            candidates.append(sysconfig.get_path(scheme, vars={"base": prefix,
                                                                 "platbase": prefix}))
    version = "python%d" % sys.version_info[0]
    for prefix in (sys.base_prefix, "/usr"):
        candidates.append(os.path.join(prefix, "lib", version, "dist-packages"))
    return [p for p in dict.fromkeys(candidates)
            if p and os.path.isdir(os.path.join(p, "setuptools"))]


try:
    import setuptools  # noqa: F401
except ImportError:
    sys.path.extend(_setuptools_paths())
    try:
        import setuptools  # noqa: F401
    except ImportError:
        raise ImportError("building brivex needs setuptools: install python3-setuptools "
                          "(Debian) or setuptools") from None

from setuptools import build_meta as _meta  # noqa: E402
from setuptools.build_meta import *  # noqa: E402,F401,F403


def _installed(requirements):
    # Only what the interpreter cannot import is left for pip to fetch.
    missing = []
    for requirement in requirements:
        name = requirement.split(";")[0].split(">")[0].split("<")[0].split("=")[0].strip()
        try:
            __import__(name.replace("-", "_"))
        except ImportError:
            missing.append(requirement)
    return missing


def get_requires_for_build_wheel(config_settings=None):
    return _installed(_meta.get_requires_for_build_wheel(config_settings))


def get_requires_for_build_sdist(config_settings=None):
    return _installed(_meta.get_requires_for_build_sdist(config_settings))
