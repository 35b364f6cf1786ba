#!/bin/sh
# velloquard under Talisman on Linux. Talisman's RUNDOOR menu command runs a
# script with the node number as its only argument and the caller on
# standard input/output; this is that script. It writes a DOOR32.SYS for the
# node (comm type 0: standard I/O) in the door's folder and starts the door
# there, so every node shares one BBS.TXT. What the door reports for the
# sysop (standard error) is added to velloquard.log in that folder.
#
#   VQ_HOME     the door's folder, where BBS.TXT is (default /opt/doors/velloquard)
#   VELLOQUARD  the door program (default: velloquard, found on PATH)
#   VQ_LIST_LOG the door's log of who added what (default: none)
set -eu
node=${1:?"usage: $0 NODE"}
home=${VQ_HOME:-/opt/doors/velloquard}
door=${VELLOQUARD:-velloquard}
# Your board as the featured BBS in every listing: set both (a name of 1 to
# 26 characters, a number of digits and dashes) or neither, for the door's
# built-in pair. Talisman passes only the node number: edit them here.
featured_name=${VQ_FEATURED_NAME:-}    # e.g. "My Home BBS"
featured_phone=${VQ_FEATURED_PHONE:-}  # e.g. 555-123-4567
# A line for every entry a caller adds and every problem with the list, so
# that you can find who added what: a file name, or empty for no log.
list_log=${VQ_LIST_LOG:-}  # e.g. /opt/doors/velloquard/list.log
drop="$home/node$node"
mkdir -p "$drop"
# comm type, handle, speed, BBS name, user record, real name, alias,
# security, minutes left (546: plenty; Talisman keeps its own clock),
# emulation (1 = ANSI), node
printf '0\r\n0\r\n0\r\nTalisman\r\n0\r\nCaller\r\nCaller\r\n10\r\n546\r\n1\r\n%s\r\n' \
  "$node" >"$drop/DOOR32.SYS"
set -- --stdio -n "$node" -d "$drop/DOOR32.SYS" -C "$home"
if [ -n "$featured_name$featured_phone" ]; then
  # One of the two alone reaches the door empty, and the door refuses it with
  # a line in the log: better than a featured BBS the sysop did not choose.
  set -- "$@" --featured-name "$featured_name" --featured-phone "$featured_phone"
fi
if [ -n "$list_log" ]; then
  set -- "$@" --log "$list_log"
fi
exec "$door" "$@" 2>>"$home/velloquard.log"
