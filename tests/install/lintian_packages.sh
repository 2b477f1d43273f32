#!/usr/bin/env bash
# lintian on every Debian package in a directory. Errors and warnings fail; each
# deliberate warning is overridden, with its reason, in packaging/debian/lintian/
# (overridden tags are not shown: lintian counts shown overrides as failures).
#   lintian_packages.sh PACKAGES_DIR
set -u
shopt -s nullglob
debs=("$1"/*.deb)
[ ${#debs[@]} -gt 0 ] || { echo "no packages in $1" >&2; exit 1; }
command -v lintian >/dev/null || { echo "lintian is missing (scripts/install-deps)" >&2; exit 1; }
echo "lintian on: ${debs[*]##*/}"
timeout 600 lintian --fail-on error,warning --tag-display-limit 0 --info "${debs[@]}"
