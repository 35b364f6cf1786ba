"""The server behind scripts/telnet-host (run that: it builds the door and
answers --help). Accepts telnet connections on 127.0.0.1 and starts the door
for each caller the way socket-door hosts do, with the caller's socket
inherited and named in a DOOR32.SYS (comm type 2). Not for production use.
"""
import argparse
import os
import shlex
import socket
import subprocess
import sys
import tempfile


def main():
    ap = argparse.ArgumentParser(prog="scripts/telnet-host")
    ap.add_argument("--port", type=int, default=2323)
    ap.add_argument("--door", required=True, help="the door program")
    ap.add_argument("--dir", required=True, help="folder with BBS.TXT")
    ap.add_argument("--once", action="store_true", help="serve one caller, then stop")
    ap.add_argument("door_args", nargs="*",
                    help="more door options after --, e.g. -- --charset cp437")
    args = ap.parse_args()
    if not os.access(args.door, os.X_OK):
        sys.exit(f"telnet-host: {args.door}: no such program")
    if not os.path.isdir(args.dir):
        sys.exit(f"telnet-host: {args.dir}: no such folder")
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        server.bind(("127.0.0.1", args.port))
    except OSError as e:
        sys.exit(f"telnet-host: cannot listen on 127.0.0.1:{args.port}: {e.strerror}")
    server.listen(1)
    print(f"listening on 127.0.0.1:{args.port}; call with: telnet localhost {args.port}"
          " (Ctrl-C stops)", flush=True)
    node = 0
    while True:
        conn, peer = server.accept()
        node += 1
        # Put the client in character mode, as a host does before any door runs.
        conn.sendall(bytes([255, 251, 1, 255, 251, 3]))  # IAC WILL ECHO, IAC WILL SGA
        with tempfile.TemporaryDirectory(prefix=f"node{node}-") as node_dir:
            fd = conn.fileno()
            with open(os.path.join(node_dir, "door32.sys"), "w", newline="\r\n") as f:
                f.write(f"2\n{fd}\n115200\nTest Host\n1\nTelnet Caller\nCaller\n50\n30\n1\n{node}\n")
            line = [args.door, "-d", node_dir, "-C", args.dir] + args.door_args
            print(f"{peer[0]}:{peer[1]} node {node}: {shlex.join(line)}", flush=True)
            rc = subprocess.call(line, pass_fds=(fd,))
            print(f"{peer[0]}:{peer[1]} node {node}: door ended with {rc}", flush=True)
        conn.close()
        if args.once:
            break


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        print()
