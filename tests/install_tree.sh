#!/bin/sh
# Installs the build into a scratch prefix and checks that every file is where
# the manual page and the README say, that the Debian copyright file and
# changelog are there and agree with LICENSE and the version, and that every
# relative link of the README resolves: in the source tree, and in the
# installed copy beside the files it names.
#
#     install_tree.sh SCRATCH BUILD_DIR CMAKE VERSION SOURCE_DIR
set -eu
prefix=$1 build=$2 cmake=$3 version=$4 src=$5
fail() { echo "$*"; exit 1; }
rm -rf "$prefix"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
doc="$prefix/share/doc/velloquard"

"$prefix/bin/velloquard" --version | grep -q "^velloquard $version\$" || fail "wrong --version"
"$prefix/bin/velloquard-list" --help | grep -q "^Usage: velloquard-list " || fail "velloquard-list --help"
for f in share/man/man6/velloquard.6.gz share/man/man1/velloquard-list.1.gz share/doc/velloquard/README.md \
         share/doc/velloquard/list-file.md share/doc/velloquard/sample/BBS.TXT \
         share/doc/velloquard/screenshots/menu.png share/doc/velloquard/copyright \
         share/doc/velloquard/changelog.gz; do
  test -s "$prefix/$f" || fail "missing: $f"
done
test -x "$doc/examples/talisman-door.sh" || fail "missing or not executable: examples/talisman-door.sh"
# The manual page is docs/velloquard.6 with the version filled in.
sed '1s/@PROJECT_VERSION@/'"$version"'/' "$src/docs/velloquard.6" >"$prefix/velloquard.6.expected"
gzip -dc "$prefix/share/man/man6/velloquard.6.gz" | cmp -s - "$prefix/velloquard.6.expected" \
  || fail "the installed manual page is not docs/velloquard.6 with version $version"
gzip -dc "$prefix/share/man/man6/velloquard.6.gz" | head -n 1 | grep -q "\"velloquard $version\"" \
  || fail "the manual page's title line does not name version $version"
sed '1s/@PROJECT_VERSION@/'"$version"'/' "$src/docs/velloquard-list.1" >"$prefix/velloquard-list.1.expected"
gzip -dc "$prefix/share/man/man1/velloquard-list.1.gz" | cmp -s - "$prefix/velloquard-list.1.expected" \
  || fail "the installed manual page is not docs/velloquard-list.1 with version $version"

# The changelog's newest entry is this version; Debian reads its first line.
gzip -dc "$doc/changelog.gz" | head -n 1 | grep -q "^velloquard ($version) " \
  || fail "changelog.gz does not start with version $version"

# The copyright file is in Debian's machine-readable format and carries the
# licence text of LICENSE word for word.
head -n 1 "$doc/copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' \
  || fail "copyright: no Format line"
grep -q '^Copyright: 2026 The velloquard developers$' "$doc/copyright" || fail "copyright: no holder"
awk '/^License: /{text=""; next} /^ /{line=substr($0, 2); if (line==".") line=""; text=text line "\n"}
     END{printf "%s", text}' "$doc/copyright" >"$prefix/licence.from-copyright"
sed -n '/^Permission is hereby granted/,$p' "$src/LICENSE" | cmp -s - "$prefix/licence.from-copyright" \
  || fail "copyright: the licence text differs from LICENSE"
grep -q '^Copyright (c) 2026 The velloquard developers$' "$src/LICENSE" || fail "LICENSE: no holder"

# Every relative link and picture of the README resolves where that README is,
# and every link to a section names a heading (as the heading's anchor:
# lower case, spaces as hyphens, other punctuation dropped).
check_links() {  # README, folder its links are relative to
  links=$(grep -o '\]([^)]*)' "$1" | sed 's/^](//; s/)$//' | grep -v '^[a-z]*:' || true)
  [ -n "$links" ] || fail "$1: no links found"
  anchors=$(sed -n 's/^#\{1,6\} //p' "$1" | tr 'A-Z' 'a-z' | sed 's/[^a-z0-9 -]//g; s/ /-/g')
  for l in $links; do
    case $l in
      \#*) echo "$anchors" | grep -qx -- "${l#\#}" || fail "$1: no section for $l" ;;
      *) test -e "$2/${l%%#*}" || fail "$1: link to $l does not resolve" ;;
    esac
  done
}
check_links "$src/README.md" "$src"
check_links "$doc/README.md" "$doc"
rm -rf "$prefix"
