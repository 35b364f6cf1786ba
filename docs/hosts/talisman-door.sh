#!/bin/sh
# velloquard under Talisman on Linux. Talisman's RUNDOOR menu command runs a
# script with the node number as its only argument and the caller on
# standard input/output; this is that script. It writes a DOOR32.SYS for the
# node (comm type 0: standard I/O) in the door's folder and starts the door
# there, so every node shares one BBS.TXT.
#
#   VQ_HOME     the door's folder, where BBS.TXT is (default /opt/doors/velloquard)
#   VELLOQUARD  the door program (default: velloquard, found on PATH)
set -eu
node=${1:?"usage: $0 NODE"}
home=${VQ_HOME:-/opt/doors/velloquard}
door=${VELLOQUARD:-velloquard}
drop="$home/node$node"
mkdir -p "$drop"
# comm type, handle, speed, BBS name, user record, real name, alias,
# security, minutes left (546: plenty; Talisman keeps its own clock),
# emulation (1 = ANSI), node
printf '0\r\n0\r\n0\r\nTalisman\r\n0\r\nCaller\r\nCaller\r\n10\r\n546\r\n1\r\n%s\r\n' \
  "$node" >"$drop/DOOR32.SYS"
exec "$door" --stdio -n "$node" -d "$drop/DOOR32.SYS" -C "$home"
