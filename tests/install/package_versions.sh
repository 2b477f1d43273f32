#!/usr/bin/env bash
# The packages carry the version they are built as, everywhere they state it: every man
# page's .TH line (the only version it states is this one) and the newest entry of each package's changelog, against the project
# version (CMake's) and the packages' own Version field.
#   package_versions.sh PACKAGES_DIR PROJECT_VERSION
set -u
[ $# -eq 2 ] || { echo "usage: $0 PACKAGES_DIR PROJECT_VERSION" >&2; exit 2; }
version=$2
shopt -s nullglob globstar
debs=("$1"/*.deb)
[ ${#debs[@]} -gt 0 ] || { echo "no packages in $1" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $1"
  failures=$((failures + 1))
}

pages=0
for deb in "${debs[@]}"; do
  name=$(dpkg-deb -f "$deb" Package)
  deb_version=$(dpkg-deb -f "$deb" Version)
  [[ $deb_version == "$version"-* ]] || fail "$name: Version $deb_version, not of $version"
  tree=$work/$name
  dpkg-deb -x "$deb" "$tree" || { fail "$name: cannot unpack"; continue; }
  changelog=$tree/usr/share/doc/$name/changelog.Debian.gz
  if [ -f "$changelog" ]; then
    top=$(zcat "$changelog" | head -1)
    [[ $top == *" ($deb_version) "* ]] || fail "$name: changelog's newest entry [$top], not $deb_version"
  else
    fail "$name: no changelog.Debian.gz"
  fi
  for page in "$tree"/usr/share/man/**/*.gz; do
    [ -L "$page" ] && continue
    th=$(zcat "$page" | grep -m1 '^\.TH ')
    pages=$((pages + 1))
    # The hand-written pages say "Brivex_DLLInterface X.Y.Z", doxygen's "Version X.Y.Z".
    stated=$(grep -oE '[0-9]+\.[0-9]+\.[0-9]+' <<<"$th" | sort -u)
    [ "$stated" = "$version" ] || fail "${page#"$tree"}: [$th]"
  done
done
[ $pages -gt 0 ] || fail "no man pages in the packages"
if [ $failures -ne 0 ]; then
  echo "$failures version checks failed"
  exit 1
fi
echo "${#debs[@]} packages of $version: changelogs and $pages man pages say so"
