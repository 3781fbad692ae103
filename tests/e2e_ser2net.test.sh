#!/usr/bin/env bash
# ferry through a real network serial server: ser2net's telnet accepter with
# the COM-PORT-OPTION on a loopback port, its serial device the slave side of
# a pty (set up by ser2net at 9600 baud). One ferry runs on
# FERRY_LINE=rfc2217:127.0.0.1:PORT FERRY_SPEED=38400, the other on the pty's
# master (fd:3). Files with every byte value go each way and must arrive
# intact, and the slave must come to 38400 baud while the network end runs:
# the speed went through the server (which puts the device back as it found
# it when the connection ends). (The line coding is printable, so no IAC
# crosses here; the unit tests cover it.) Skipped only when
# ser2net cannot be installed.
# Usage: bash e2e_ser2net.test.sh BUILD_DIR SOURCE_DIR
. "$(dirname "$0")/e2e_lib.sh" "$1"

ser2net=$(command -v ser2net || true)
[ -n "$ser2net" ] || [ ! -x /usr/sbin/ser2net ] || ser2net=/usr/sbin/ser2net
if [ -z "$ser2net" ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends ser2net >/dev/null 2>&1 || true
  [ ! -x /usr/sbin/ser2net ] || ser2net=/usr/sbin/ser2net
fi
if [ -z "$ser2net" ]; then
  echo "SKIP: ser2net is not installed and could not be"
  exit 0
fi

files=$work/files
mkdir -p "$files"
sample "$files/a.bin" 4000
printf '\377\377\r\000\r\n\377' >"$files/iac.bin"
: >"$files/empty"
sample "$files/long.bin" $((300 * 106))

# run NAME NETWORK_ARGS PTY_ARGS: the two ends, the network one started first.
# Prints the network end's status, the pty end's, and
# the slave's speeds in turn while the network end ran (as 4800,9600,38400).
run() {
  python3 - "$ferry" "$ser2net" "$work" "$@" <<'EOF'
import os, pty, socket, subprocess, sys, termios, time, tty
ferry, ser2net, work, name, net_args, pty_args = sys.argv[1:7]
master, slave = pty.openpty()  # the slave stays open here: no hang-up between connections
tty.setraw(master)
t = termios.tcgetattr(slave)
t[4] = t[5] = termios.B4800  # neither ser2net's 9600 nor what ferry asks
termios.tcsetattr(slave, termios.TCSANOW, t)
bauds = {getattr(termios, "B%d" % b): b for b in (4800, 9600, 19200, 38400, 57600, 115200)}

probe = socket.socket()
probe.bind(("127.0.0.1", 0))
port = probe.getsockname()[1]
probe.close()
config = f"{work}/{name}.yaml"
with open(config, "w") as f:
    f.write("connection: &con0\n"
            f"  accepter: telnet(rfc2217),tcp,127.0.0.1,{port}\n"
            f"  connector: serialdev,{os.ttyname(slave)},9600n81,local\n")
server = subprocess.Popen([ser2net, "-n", "-u", "-c", config, "-P", f"{work}/{name}.pid"],
                          stdin=subprocess.DEVNULL, stdout=open(f"{work}/{name}.ser2net", "w"),
                          stderr=subprocess.STDOUT)

def listening():
    with open("/proc/net/tcp") as f:
        return any(l.split()[1] == "0100007F:%04X" % port and l.split()[3] == "0A" for l in f.readlines()[1:])

ends = []
try:
    until = time.monotonic() + 10
    while not listening():
        if server.poll() is not None or time.monotonic() > until:
            print("ser2net did not start")
            sys.exit(1)
        time.sleep(0.02)

    def start(args, cwd, env, pass_fd=None):
        def fd3():
            os.dup2(pass_fd, 3)
            os.set_inheritable(3, True)
        argv = [ferry, *args.split()]
        tag = "net" if pass_fd is None else "pty"
        return subprocess.Popen(argv, cwd=cwd, env=dict(os.environ, **env), close_fds=pass_fd is None,
                                preexec_fn=fd3 if pass_fd is not None else None, stdin=subprocess.DEVNULL,
                                stdout=open(f"{work}/{name}.{tag}", "wb"), stderr=subprocess.STDOUT)

    dirs = {"s": f"{work}/send", "r": f"{work}/recv"}
    net = start(net_args, dirs[net_args[0]],
                {"FERRY_LINE": f"rfc2217:127.0.0.1:{port}", "FERRY_SPEED": "38400", "DOWNDIR": "down"})
    ends.append(net)
    seen = []
    far = start(pty_args, dirs[pty_args[0]], {"FERRY_LINE": "fd:3", "DOWNDIR": "down"}, master)
    ends.append(far)
    until = time.monotonic() + 40
    while net.poll() is None and time.monotonic() < until:
        now = str(bauds.get(termios.tcgetattr(slave)[4], "other"))
        if not seen or seen[-1] != now:
            seen.append(now)
        time.sleep(0.01)
    statuses = []
    for e in (net, far):
        try:
            statuses.append(str(e.wait(timeout=max(1, until - time.monotonic()))))
        except subprocess.TimeoutExpired:
            statuses.append("hung")
    print(*statuses, ",".join(seen))
finally:
    for e in ends:
        if e.poll() is None:
            e.kill()
            e.wait()
    server.terminate()
    server.wait()
EOF
}

# name | network end | pty end | files
while IFS='|' read -r name net far list; do
  fresh
  for f in $list; do cp "$files/$f" "$work/send/"; done
  [ "${net:0:1}" = s ] && net="$net $list" || far="$far $list"
  got=$(run "$name" "$net" "$far" 2>&1) || true
  check "$name: statuses" is "${got% *}" "0 0"
  speeds=${got##* }
  check "$name: the slave's speed was set through the server ($speeds)" test "${speeds/38400/}" != "$speeds"
  for f in $list; do
    check "$name: $f arrived intact" same "$files/$f" "$work/recv/down/$f"
  done
done <<'EOF'
the network end sends|s|r|a.bin iac.bin empty long.bin
the network end receives|r|s|a.bin iac.bin long.bin
EOF

finish
