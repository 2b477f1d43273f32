#!/usr/bin/env bash
# The version: every copy in this tree says the project version (CMake's), and
# scripts/set-version, run on a copy of the files it edits, raises them all and adds the
# changelog entry that the package step then accepts, or refuses and changes nothing.
#
#   set_version_test.sh SOURCE_DIR PROJECT_VERSION
set -u
[ $# -eq 2 ] || { echo "usage: $0 SOURCE_DIR PROJECT_VERSION" >&2; exit 2; }
source_dir=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $1"
  failures=$((failures + 1))
}
files=(CMakeLists.txt python/pyproject.toml python/brivex/__init__.py packaging/debian/changelog)

# versions DIR: the version each copy in DIR states, one line each, in the order of files.
versions() {
  sed -n 's/^project(Brivex_DLLInterface VERSION \([^ ]*\) .*/\1/p' "$1/CMakeLists.txt"
  sed -n 's/^version = "\(.*\)"$/\1/p' "$1/python/pyproject.toml"
  sed -n 's/^__version__ = "\(.*\)"$/\1/p' "$1/python/brivex/__init__.py"
  head -1 "$1/packaging/debian/changelog" | sed -n 's/^[^ ]* (\([^-)]*\)-[^)]*) .*/\1/p'
}
# The package step's check of the changelog, as CPack runs it.
package_check() {
  cmake -DCPACK_BRIVEX_CHANGELOG="$1/packaging/debian/changelog" -DCPACK_PACKAGE_VERSION="$2" \
    -DCPACK_DEBIAN_PACKAGE_RELEASE=1 -P "$source_dir/cmake/check_changelog_version.cmake" 2>&1
}

expected=$(printf '%s\n' "$version" "$version" "$version" "$version")
[ "$(versions "$source_dir")" = "$expected" ] ||
  fail "the tree's copies of the version are not all $version: $(versions "$source_dir" | tr '\n' ' ')"
package_check "$source_dir" "$version" >/dev/null || fail "the package step refuses this tree"

tree=$work/tree
mkdir -p "$tree/scripts"
cp "$source_dir/scripts/set-version" "$tree/scripts/"
for file in "${files[@]}"; do
  mkdir -p "$tree/$(dirname "$file")"
  cp "$source_dir/$file" "$tree/$file"
done
snapshot() { (cd "$tree" && md5sum "${files[@]}"); }

# Refused: each leaves every file as it was.
IFS=. read -r major minor patch <<<"$version"
before=$(snapshot)
for args in "$version|a change" "$major.$minor|a change" "$major.$minor.$patch.1|a change" \
            "$((major + 1)).0.0|" "0.$minor.$patch|a change" "v$major.$minor.$((patch + 1))|a change"; do
  new=${args%%|*}
  change=${args#*|}
  if [ -n "$change" ]; then
    "$tree/scripts/set-version" "$new" "$change" >/dev/null 2>&1 && fail "set-version $new accepted"
  else
    "$tree/scripts/set-version" "$new" >/dev/null 2>&1 && fail "set-version $new without a change accepted"
  fi
  [ "$(snapshot)" = "$before" ] || fail "set-version $new (refused) changed files"
done

# Raised: every copy, and a changelog entry of its own above the old ones.
next=$major.$minor.$((patch + 1))
long="A change long enough to be wrapped, so that its second line is indented under its first one as Debian's changelogs are."
"$tree/scripts/set-version" "$next" "$long" "Another change." >/dev/null ||
  fail "set-version $next failed"
[ "$(versions "$tree")" = "$(printf '%s\n' "$next" "$next" "$next" "$next")" ] ||
  fail "after set-version $next: $(versions "$tree" | tr '\n' ' ')"
entry=$(sed -n '1,/^ -- /p' "$tree/packaging/debian/changelog")
[[ $entry == "$(head -1 "$source_dir/packaging/debian/changelog" | sed "s/($version-1)/($next-1)/")"* ]] ||
  fail "entry's first line: $(head -1 <<<"$entry")"
[ "$(sed -n 3,5p <<<"$entry")" = "  * A change long enough to be wrapped, so that its second line is indented
    under its first one as Debian's changelogs are.
  * Another change." ] || fail "entry's items: $(sed -n 3,5p <<<"$entry")"
[[ $(tail -1 <<<"$entry") =~ ^\ --\ Quelcor\ Brivex\ developers\ \<brivex@quelcor\.invalid\>\ \ [A-Z][a-z]{2},\ [0-9]{2}\ [A-Z][a-z]{2}\ [0-9]{4}\ [0-9:]{8}\ [+-][0-9]{4}$ ]] ||
  fail "entry's trailer: $(tail -1 <<<"$entry")"
[ "$(tail -n +$(($(wc -l <<<"$entry") + 2)) "$tree/packaging/debian/changelog")" = \
  "$(cat "$source_dir/packaging/debian/changelog")" ] || fail "the older entries changed"
if command -v dpkg-parsechangelog >/dev/null; then
  parsed=$(dpkg-parsechangelog -l "$tree/packaging/debian/changelog" -S Version 2>&1)
  [ "$parsed" = "$next-1" ] || fail "dpkg-parsechangelog: $parsed"
fi

# The package step takes the raised tree as the next version, and not as the old one.
package_check "$tree" "$next" >/dev/null || fail "the package step refuses the raised tree"
out=$(package_check "$tree" "$version") && fail "the package step takes a changelog of $next for $version"
out=$(tr -s ' \n' '  ' <<<"$out")  # as one line: CMake wraps its messages
[[ $out == *"the newest entry is '$next-1', the packages are $version-1;"* ]] ||
  fail "the package step's refusal: $out"

if [ $failures -ne 0 ]; then
  echo "$failures version checks failed"
  exit 1
fi
echo "all version checks passed"
