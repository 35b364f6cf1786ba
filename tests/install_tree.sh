#!/bin/sh
# Installs the build into a scratch prefix and checks that every file is where
# the manual page and the README say, that the Debian copyright file and
# changelog are there and agree with LICENSE and the version, and that every
# relative link of the README resolves: in the source tree, and in the
# installed copy beside the files it names. Then pastes the README's shell
# blocks that need no root (the start script, velloquard-list's examples,
# the backups, the Talisman script) as a sysop would after `cmake --install`,
# and runs the start script the way the hosts' lines do.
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
         share/doc/velloquard/list-file.md share/doc/velloquard/developing.md share/doc/velloquard/security.md share/doc/velloquard/sample/BBS.TXT \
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

# The README's blocks, as pasted: its door folder is a scratch folder here,
# /usr/local the scratch prefix, and nothing inherits this environment.
home="$prefix/doors/velloquard"
block() {  # the README's ```sh block holding the text $1, paths made scratch
  awk -v want="$1" '
    /^```/ { if (inside) { if (hit) { printf "%s", text; found = 1; exit }
                           inside = 0; text = ""; next }
             if ($0 == "```sh") inside = 1
             next }
    inside { text = text $0 "\n"; if (index($0, want)) hit = 1 }
    END { if (!found) exit 1 }' "$src/README.md" >"$prefix/block" || fail "README: no sh block with: $1"
  sed "s|/opt/doors/velloquard|$home|g; s|/usr/local/bin:|$prefix/bin:|g; s|/usr/local/share/|$prefix/share/|g
       s|/var/backups/|$prefix/backups/|g" "$prefix/block"
}
paste() {  # runs the README's block holding $1 as a sysop's shell would, stopping at a failure
  block "$1" >"$prefix/paste.sh"
  env -i HOME="$prefix" PATH="$prefix/bin:/usr/bin:/bin" sh -e "$prefix/paste.sh" >"$prefix/paste.out" 2>&1 \
    || { cat "$prefix/paste.out"; fail "README block with '$1' failed as pasted"; }
}
# Step 1 of the quick start needs root (a group); its effect, without it:
mkdir -p "$home" "$prefix/backups"
cp "$doc/sample/BBS.TXT" "$home/"
paste 'add "My Home BBS" 555 010 2026'
grep -q '^My Home BBS  *555-010-2026   Added ' "$home/BBS.TXT" || fail "the quick start's add did not add the board"
paste 'cat >/opt/doors/velloquard/run'
test -x "$home/run" || fail "the start script is not executable"

# The start script as the hosts' lines call it, with a drop file in a node
# folder and a caller who presses Q, from an empty environment.
mkdir -p "$prefix/node1"
printf '2\r\n9\r\n115200\r\nTest\r\n1\r\nSome Caller\r\nCaller\r\n50\r\n30\r\n1\r\n1\r\n' \
  >"$prefix/node1/DOOR32.SYS"
for line in "--stdio -d $prefix/node1/DOOR32.SYS -n 1" "--stdio -d $prefix/node1 -n 1"; do
  rc=0
  # shellcheck disable=SC2086
  printf Q | env -i "$home/run" $line >"$prefix/caller.out" || rc=$?
  [ "$rc" = 40 ] || fail "run $line: errorlevel $rc, not 40 (velloquard.log: $(cat "$home/velloquard.log"))"
  grep -q 'Closing Shop' "$prefix/caller.out" || fail "run $line: no closing text"
done
# Its messages go to velloquard.log, not to the caller.
rc=0
env -i "$home/run" --no-such-option >"$prefix/caller.out" 2>&1 || rc=$?
[ "$rc" = 64 ] || fail "run --no-such-option: errorlevel $rc, not 64"
[ ! -s "$prefix/caller.out" ] || fail "run: the door's message reached the caller"
grep -q '^velloquard: .*no-such-option' "$home/velloquard.log" || fail "run: no message in velloquard.log"

# Looking after the list, the backups, the Talisman script.
paste 'velloquard-list show -n | head'
grep -q 'Harvest Moon' "$home/BBS.TXT" && fail "the README's remove left Harvest Moon on the list"
# It removed only that: the sample and the board of the quick start are all there.
[ "$(grep -c ' Added ' "$home/BBS.TXT")" = "$(($(grep -c ' Added ' "$doc/sample/BBS.TXT") + 1))" ] \
  || fail "the README's examples removed more than their own entry"
test -s "$prefix/bbs-list.html" || fail "the README's export html wrote nothing"
test -s "$home/BBS.TXT.bak" || fail "the README's sort left no BBS.TXT.bak"
# The undo block: restore puts back the list before the sort, and the list
# the sort wrote becomes the backup.
cp "$home/BBS.TXT" "$prefix/sorted" && cp "$home/BBS.TXT.bak" "$prefix/before-sort"
paste 'restore --dry-run'
cmp -s "$home/BBS.TXT" "$prefix/before-sort" || fail "the README's restore did not put the backup back"
cmp -s "$home/BBS.TXT.bak" "$prefix/sorted" || fail "the README's restore did not keep the sorted list as the backup"
paste 'export csv -o /var/backups/'
paste 'flock /opt/doors/velloquard/BBS.TXT cp -p'
ls "$prefix/backups/"velloquard-*.csv "$prefix/backups/"BBS.TXT.* >/dev/null || fail "no backups written"
paste 'cp /usr/local/share/doc/velloquard/examples/talisman-door.sh'
grep -qx 'door=${VELLOQUARD:-velloquard}' "$home/talisman-door.sh" \
  || fail "talisman-door.sh has no line door=\${VELLOQUARD:-velloquard} for the README to change"
new=$(block 'door=${VELLOQUARD:-') || exit 1
sed "s|^door=\${VELLOQUARD:-velloquard}\$|$new|" "$home/talisman-door.sh" >"$prefix/t" && cat "$prefix/t" >"$home/talisman-door.sh"
rc=0
printf Q | env -i VQ_HOME="$home" "$home/talisman-door.sh" 3 >"$prefix/caller.out" || rc=$?
[ "$rc" = 40 ] || fail "talisman-door.sh through run: errorlevel $rc, not 40"
rm -rf "$prefix"
