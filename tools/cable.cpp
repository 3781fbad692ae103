// cable: a simulated null-modem cable between two commands.
//
// Each command (an "end") gets its side of the line as a socket on fd 3, as a
// pty slave device, or as its standard input and output. Per direction the
// cable passes characters no faster than an 8N1 line at the given baud rate,
// after an optional one-way latency, and injects seeded faults. At the end it
// prints one "cable:" line of key=value pairs on standard error.
//
// The cable is a wire, not a modem: it never interprets XON/XOFF, it reads
// from a sender only as fast as the line drains (so a sender that writes
// ahead blocks, as on a real port), and it never loses a character that a
// slow reader has not taken yet.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

const char kUsage[] =
    "usage: cable [options] -a COMMAND -b COMMAND\n"
    "\n"
    "Joins two shell commands (run with /bin/sh -c) like a null-modem cable.\n"
    "\n"
    "Ends (X is a or b):\n"
    "  -a COMMAND, -b COMMAND  the commands at the two ends\n"
    "  --X-pty, --pty          give the end a pty slave instead of a socket; the\n"
    "                          slave starts raw, 8 bits, no flow control\n"
    "  --X-stdio, --stdio      the line is the end's standard input and output\n"
    "                          (its standard error stays the cable's); otherwise\n"
    "                          it is fd 3 (socket) or the pty device\n"
    "  --X-stdin FILE          standard input of the end (default: inherited)\n"
    "  Each end finds its line in FERRY_LINE: fd:3, fd:0 or /dev/pts/N.\n"
    "\n"
    "Line (D is a2b or b2a; without the prefix an option sets both directions):\n"
    "  --[D-]baud N            8N1 pacing, N/10 characters per second\n"
    "                          (default 9600; 0 passes at once)\n"
    "  --[D-]latency MS        one-way delay added to every character\n"
    "  --[D-]jitter MS         extra delay, uniform in 0..MS, drawn per CR-ended\n"
    "                          line; characters keep their order\n"
    "  --record PREFIX         write what each end sends, as it sent it, to\n"
    "                          PREFIX.a2b and PREFIX.b2a (before any fault)\n"
    "  --hangup                when one end closes its line, close the other\n"
    "                          end's input once all is passed (sockets only);\n"
    "                          without it the other end sees a silent line\n"
    "\n"
    "Faults (seeded; the same seed and traffic give the same faults):\n"
    "  --seed N                default 1\n"
    "  --[D-]flip P            flip one bit of a character, probability P each\n"
    "  --[D-]drop P            drop a character, probability P each\n"
    "  --[D-]drop-line P       drop a whole CR-ended line, probability P each\n"
    "  --[D-]dup-line P        send a CR-ended line twice, probability P each\n"
    "                          (XON and XOFF are never part of a line)\n"
    "  --[D-]stall N           after N characters, send XOFF to the receiving\n"
    "                          end and pass nothing more in that direction\n"
    "  --kill-a N, --kill-b N  SIGKILL that end once N characters have passed\n"
    "                          (both directions counted together)\n"
    "\n"
    "Run:\n"
    "  --timeout S             SIGTERM both ends after S seconds (default none)\n"
    "  --grace S               then SIGKILL after S more seconds (default 2)\n"
    "\n"
    "  Each end runs in a process group of its own, which the time limit and the\n"
    "  kill fault signal whole; in the foreground of a terminal the ends share\n"
    "  the cable's group instead, so that they can use the terminal, and signals\n"
    "  go to each end's shell and all it started. INT, TERM and HUP sent to the\n"
    "  cable are passed on to both ends, which then have 5 s to finish.\n"
    "  Characters for an end that has exited or closed its line are discarded.\n"
    "\n"
    "Report: one line on standard error, 'cable: key=value ...', with each end's\n"
    "X_exit (exit status, or 128+signal), X_signal, X_killed (by the kill fault),\n"
    "X_cpu (s, the end and what it waited for), X_maxrss (KiB); timeout, elapsed\n"
    "and cpu (the cable's own); per direction D_read (taken from the sender),\n"
    "D_passed (delivered, a stall's XOFF included), D_flipped, D_dropped,\n"
    "D_lines_dropped, D_lines_duped, D_xoff, D_discarded (after a stall, or with\n"
    "no one to deliver to).\n"
    "\n"
    "Exit status: 0 both ends exited 0; 1 an end failed or was killed;\n"
    "2 the time limit ended the run; 3 bad usage or the cable could not start.\n";

const int kExitBothZero = 0;
const int kExitEndFailed = 1;
const int kExitTimeLimit = 2;
const int kExitUsage = 3;

const unsigned char kCR = 0x0D;
const unsigned char kXON = 0x11;
const unsigned char kXOFF = 0x13;

// Timed wake-ups fall on a grid, so both directions and their reads and
// writes share one wake-up. Its step is the time of 16 characters on the
// faster line, between 0.1 and 4 ms: at most 250 wake-ups a second on slow
// lines, and at high speeds a delay well below a line's own time, which a
// protocol that waits on each reply would otherwise feel on every round trip.
const double kQuantumMax = 0.004;
const double kQuantumMin = 0.0001;
const double kQuantumChars = 16;
// Reading keeps this much line time queued ahead of the transmitter: enough
// to ride out a wake-up late by a step or more, little enough that a sender
// cannot run ahead of the line.
const double kReadAhead = 0.016;

struct Rng {
  uint64_t s;
};

uint64_t rng_next(Rng& r) {
  // splitmix64: tiny, fast, and good enough for fault positions.
  uint64_t z = (r.s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double rng_unit(Rng& r) { return (rng_next(r) >> 11) * (1.0 / 9007199254740992.0); }

bool rng_chance(Rng& r, double p) { return p > 0 && rng_unit(r) < p; }

// One stream per direction and fault kind, so changing one rate does not move
// the positions of the other faults.
Rng rng_stream(uint64_t seed, int dir, int kind) {
  Rng r{seed ^ (0xA0761D6478BD642Full * static_cast<uint64_t>(dir * 16 + kind + 1))};
  rng_next(r);
  return r;
}

struct LineParams {
  double baud = 9600;
  double latency = 0;  // seconds
  double jitter = 0;   // seconds
  double flip = 0, drop = 0, drop_line = 0, dup_line = 0;
  long stall = -1;  // characters before the stall; -1 none
};

struct Stats {
  long read = 0, passed = 0, flipped = 0, dropped = 0;
  long lines_dropped = 0, lines_duped = 0, xoff = 0, discarded = 0;
};

struct Item {
  unsigned char c;
  double due;  // delivery time
};

struct Dir {
  const char* name;
  int from, to;  // end indexes
  LineParams p;
  double char_time = 0;  // seconds per character, 0 without pacing
  size_t read_chunk = 0, queue_cap = 0;
  std::deque<Item> q;
  double free_at = 0;   // transmitter busy until
  double last_due = 0;  // keeps characters in order under jitter
  bool blocked = false;  // destination full: wait for POLLOUT
  bool src_eof = false;
  bool src_ready = false;  // the source may have more: read without polling
  bool hung_up = false;
  // Line stage.
  bool line_start = true, line_drop = false, line_dup = false;
  double line_delay = 0;
  std::string dup_buf;
  // Wire stage.
  long wire = 0;
  bool stalled = false;
  Rng flip_rng, drop_rng, line_rng, jitter_rng;
  Stats st;
  FILE* record = nullptr;  // what the source sent, for --record
};

struct End {
  char name;
  std::string cmd;
  bool pty = false, stdio = false;
  std::string stdin_path;
  long kill_after = -1;
  int fd = -1;        // the cable's side: socket or pty master
  int slave = -1;     // pty slave, held open so the line outlives its users
  int child_fd = -1;  // the end's side before fork
  int stdin_fd = -1;
  bool is_socket = false;
  bool hup = false;       // poll reported hang-up: read on timer, write nothing
  bool dst_dead = false;  // nothing more can be delivered to this end
  std::string line_name;
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;
  bool fault_killed = false;
  struct rusage ru {};
};

struct Cable {
  End end[2];
  Dir dir[2];
  uint64_t seed = 1;
  bool hangup = false;
  const char* record = nullptr;  // --record PREFIX
  double timeout = 0, grace = 2;
  bool groups = true;  // each end in its own process group
  double start = 0;
  double deadline = 0, kill_deadline = 0;
  bool timed_out = false, termed = false, killed = false;
  long total_passed = 0;
  int sig_pipe[2] = {-1, -1};
};

Cable g;
double quantum = kQuantumMax;  // the grid step, set from the line speeds at start

double mono_now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

double now_rel() { return mono_now() - g.start; }

[[noreturn]] void usage_error(const char* fmt, const char* arg) {
  fprintf(stderr, "cable: ");
  fprintf(stderr, fmt, arg);
  fprintf(stderr, "\n(cable --help for usage)\n");
  exit(kExitUsage);
}

bool parse_double(const char* s, double& out) {
  char* end = nullptr;
  errno = 0;
  double v = strtod(s, &end);
  if (errno || end == s || *end || !std::isfinite(v) || v < 0) return false;
  out = v;
  return true;
}

bool parse_long(const char* s, long& out) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(s, &end, 10);
  if (errno || end == s || *end || v < 0) return false;
  out = v;
  return true;
}

// Sets one line parameter; name is without the direction prefix.
bool set_line_param(LineParams& lp, const std::string& name, const char* val) {
  double d;
  long n;
  auto prob = [&](double& field) {
    if (!parse_double(val, d) || d > 1) usage_error("bad probability '%s'", val);
    field = d;
    return true;
  };
  auto num = [&](double& field, double scale) {
    if (!parse_double(val, d)) usage_error("bad number '%s'", val);
    field = d * scale;
    return true;
  };
  if (name == "baud") return num(lp.baud, 1);
  if (name == "latency") return num(lp.latency, 1e-3);
  if (name == "jitter") return num(lp.jitter, 1e-3);
  if (name == "flip") return prob(lp.flip);
  if (name == "drop") return prob(lp.drop);
  if (name == "drop-line") return prob(lp.drop_line);
  if (name == "dup-line") return prob(lp.dup_line);
  if (name == "stall") {
    if (!parse_long(val, n)) usage_error("bad count '%s'", val);
    lp.stall = n;
    return true;
  }
  return false;
}

void parse_args(int argc, char** argv) {
  LineParams both;
  // Options for one direction are applied after those for both, whatever
  // their order on the command line.
  std::vector<std::pair<int, std::pair<std::string, const char*>>> per_dir;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    const char* inline_value = nullptr;  // --name=value
    if (arg.rfind("--", 0) == 0) {
      size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        inline_value = argv[i] + eq + 1;
        arg = arg.substr(0, eq);
      }
    }
    auto value = [&]() -> const char* {
      if (inline_value) return inline_value;
      if (i + 1 >= argc) usage_error("%s needs a value", arg.c_str());
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      fputs(kUsage, stdout);
      exit(0);
    }
    if (arg == "-a" || arg == "-b") {
      g.end[arg[1] - 'a'].cmd = value();
      continue;
    }
    if (arg == "--pty" || arg == "--stdio") {
      for (End& e : g.end) (arg == "--pty" ? e.pty : e.stdio) = true;
      continue;
    }
    if (arg == "--hangup") {
      g.hangup = true;
      continue;
    }
    if (arg == "--record") {
      g.record = value();
      continue;
    }
    if (arg == "--seed") {
      const char* v = value();
      char* endp = nullptr;
      errno = 0;
      g.seed = strtoull(v, &endp, 10);
      if (errno || endp == v || *endp) usage_error("bad seed '%s'", v);
      continue;
    }
    if (arg == "--timeout" || arg == "--grace") {
      const char* v = value();
      if (!parse_double(v, arg == "--timeout" ? g.timeout : g.grace))
        usage_error("bad number of seconds '%s'", v);
      continue;
    }
    if (arg == "--kill-a" || arg == "--kill-b") {
      const char* v = value();
      if (!parse_long(v, g.end[arg[7] - 'a'].kill_after)) usage_error("bad count '%s'", v);
      continue;
    }
    if (arg.size() > 4 && arg.rfind("--", 0) == 0 && (arg[2] == 'a' || arg[2] == 'b') &&
        arg[3] == '-') {
      End& e = g.end[arg[2] - 'a'];
      std::string what = arg.substr(4);
      if (what == "pty") { e.pty = true; continue; }
      if (what == "stdio") { e.stdio = true; continue; }
      if (what == "stdin") { e.stdin_path = value(); continue; }
    }
    if (arg.rfind("--a2b-", 0) == 0 || arg.rfind("--b2a-", 0) == 0) {
      int d = arg[2] == 'a' ? 0 : 1;
      std::string name = arg.substr(6);
      LineParams probe;
      const char* v = value();
      if (!set_line_param(probe, name, v)) usage_error("unknown option '%s'", arg.c_str());
      per_dir.push_back({d, {name, v}});
      continue;
    }
    if (arg.rfind("--", 0) == 0) {
      std::string name = arg.substr(2);
      if (name == "baud" || name == "latency" || name == "jitter" || name == "flip" ||
          name == "drop" || name == "drop-line" || name == "dup-line" || name == "stall") {
        set_line_param(both, name, value());
        continue;
      }
    }
    usage_error("unknown option '%s'", arg.c_str());
  }
  for (End& e : g.end)
    if (e.cmd.empty()) usage_error("%s", "both -a and -b are needed");
  for (End& e : g.end)
    if (e.stdio && !e.stdin_path.empty())
      usage_error("end %s: --stdin and --stdio exclude each other", e.name == 'a' ? "a" : "b");
  for (int d = 0; d < 2; d++) g.dir[d].p = both;
  for (auto& pd : per_dir) set_line_param(g.dir[pd.first].p, pd.second.first, pd.second.second);
}

// ---- Setup ----------------------------------------------------------------

[[noreturn]] void setup_error(const char* what) {
  fprintf(stderr, "cable: %s: %s\n", what, strerror(errno));
  exit(kExitUsage);
}

void set_nonblock(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) setup_error("fcntl");
}

speed_t speed_constant(double baud) {
  static const struct { double baud; speed_t sp; } table[] = {
      {300, B300},       {600, B600},       {1200, B1200},     {2400, B2400},
      {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
      {57600, B57600},   {115200, B115200}, {230400, B230400},
  };
  for (auto& t : table)
    if (t.baud == baud) return t.sp;
  return 0;
}

void make_raw(int fd, double baud) {
  termios t;
  if (tcgetattr(fd, &t) < 0) setup_error("tcgetattr");
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  // Informational only: the pacing is the cable's, but the end's tty code
  // sees the speed it would see on a real port.
  if (speed_t sp = speed_constant(baud)) {
    cfsetispeed(&t, sp);
    cfsetospeed(&t, sp);
  }
  if (tcsetattr(fd, TCSANOW, &t) < 0) setup_error("tcsetattr");
}

// Everything that can fail is opened before either end starts.
void open_line(End& e) {
  if (!e.stdin_path.empty()) {
    e.stdin_fd = open(e.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (e.stdin_fd < 0) setup_error(e.stdin_path.c_str());
  }
  if (e.pty) {
    e.fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (e.fd < 0) setup_error("posix_openpt");
    if (grantpt(e.fd) < 0 || unlockpt(e.fd) < 0) setup_error("grantpt");
    const char* name = ptsname(e.fd);
    if (!name) setup_error("ptsname");
    e.line_name = name;
    e.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (e.slave < 0) setup_error(name);
    // Raw from the start, so nothing sent before the end sets up its line is
    // echoed or translated. (Termios calls on the master reach the slave, so
    // this is also all there is to keeping the master raw.)
    make_raw(e.slave, g.dir[e.name - 'a'].p.baud);
    e.child_fd = e.slave;
  } else {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) setup_error("socketpair");
    // Small buffers, so a sender cannot write far ahead of the line.
    int small = 4096;
    for (int fd : sv) {
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    e.fd = sv[0];
    e.child_fd = sv[1];
    e.is_socket = true;
    e.line_name = e.stdio ? "fd:0" : "fd:3";
  }
  set_nonblock(e.fd);
}

void init_dir(int d) {
  Dir& dr = g.dir[d];
  dr.name = d == 0 ? "a2b" : "b2a";
  dr.from = d;
  dr.to = 1 - d;
  double rate = dr.p.baud / 10;
  if (rate > 0) {
    dr.char_time = 1 / rate;
    dr.read_chunk = static_cast<size_t>(rate * kReadAhead) + 1;
    dr.queue_cap = dr.read_chunk + static_cast<size_t>(rate * (dr.p.latency + dr.p.jitter)) + 1024;
  } else {
    dr.read_chunk = 4096;
    dr.queue_cap = 65536;
  }
  dr.flip_rng = rng_stream(g.seed, d, 0);
  dr.drop_rng = rng_stream(g.seed, d, 1);
  dr.line_rng = rng_stream(g.seed, d, 2);
  dr.jitter_rng = rng_stream(g.seed, d, 3);
}

// Puts `from` on fd `to` in the child, clearing close-on-exec even when the
// numbers already match.
void child_move_fd(int from, int to) {
  if (from == to) {
    fcntl(to, F_SETFD, 0);
  } else if (dup2(from, to) < 0) {
    _exit(127);
  }
}

void start_end(End& e) {
  int in_fd = e.stdin_fd;
  pid_t pid = fork();
  if (pid < 0) setup_error("fork");
  if (pid == 0) {
    if (g.groups) setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP}) signal(s, SIG_DFL);
    if (e.stdio) {
      child_move_fd(e.child_fd, 0);
      child_move_fd(e.child_fd, 1);
    } else {
      if (in_fd >= 0) child_move_fd(in_fd, 0);
      if (e.is_socket) child_move_fd(e.child_fd, 3);
    }
    setenv("FERRY_LINE", e.line_name.c_str(), 1);
    execl("/bin/sh", "sh", "-c", e.cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (g.groups) setpgid(pid, pid);
  e.pid = pid;
  if (in_fd >= 0) close(in_fd);
  if (e.is_socket) {
    close(e.child_fd);
    e.child_fd = -1;
  }
}

// ---- Signals and ends -------------------------------------------------------

void on_signal(int sig, siginfo_t* info, void*) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  if (info && (info->si_code == SI_USER || info->si_code == SI_QUEUE)) b |= 0x80;
  ssize_t r = write(g.sig_pipe[1], &b, 1);
  (void)r;
  errno = saved;
}

void install_signals() {
  if (pipe2(g.sig_pipe, O_CLOEXEC | O_NONBLOCK) < 0) setup_error("pipe");
  struct sigaction sa {};
  sa.sa_sigaction = on_signal;
  sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_NOCLDSTOP;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

// Without process groups (the ends share the terminal), a signal meant for
// an end goes to its shell and everything the shell started.
void collect_descendants(pid_t root, std::vector<pid_t>& out) {
  std::vector<std::pair<pid_t, pid_t>> procs;  // pid, parent
  DIR* d = opendir("/proc");
  if (!d) return;
  while (dirent* de = readdir(d)) {
    pid_t pid = static_cast<pid_t>(atoi(de->d_name));
    if (pid <= 0) continue;
    char path[64], buf[512];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = fopen(path, "re");
    if (!f) continue;
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char* rp = strrchr(buf, ')');  // the command name may hold spaces
    int ppid = 0;
    if (rp && sscanf(rp + 1, " %*c %d", &ppid) == 1) procs.push_back({pid, ppid});
  }
  closedir(d);
  out.push_back(root);
  for (size_t i = 0; i < out.size(); i++)
    for (auto& p : procs)
      if (p.second == out[i]) out.push_back(p.first);
}

void signal_end(End& e, int sig) {
  if (e.reaped && !g.groups) return;
  if (g.groups) {
    if (kill(-e.pid, sig) < 0 && !e.reaped) kill(e.pid, sig);
    return;
  }
  std::vector<pid_t> pids;
  collect_descendants(e.pid, pids);
  for (pid_t p : pids) kill(p, sig);
}

void discard_queue(Dir& d) {
  d.st.discarded += static_cast<long>(d.q.size());
  d.q.clear();
  d.blocked = false;
}

void mark_dst_dead(End& e) {
  e.dst_dead = true;
  for (Dir& d : g.dir)
    if (d.to == e.name - 'a') discard_queue(d);
}

void reap() {
  for (End& e : g.end) {
    if (e.reaped) continue;
    int st;
    pid_t r = wait4(e.pid, &st, WNOHANG, &e.ru);
    if (r == e.pid) {
      e.reaped = true;
      e.status = st;
      // The cable's own hold on a pty keeps it from hanging up: without
      // this, characters for an end that is gone would fill its buffer and
      // then hold up the sender, which a real line never does.
      if (e.pty) mark_dst_dead(e);
    }
  }
}

void handle_signals(double now) {
  unsigned char buf[64];
  ssize_t n;
  while ((n = read(g.sig_pipe[0], buf, sizeof buf)) > 0) {
    for (ssize_t i = 0; i < n; i++) {
      int sig = buf[i] & 0x7F;
      bool from_user = buf[i] & 0x80;
      if (sig == SIGCHLD) continue;
      // A terminal's signal reached ends in our group already.
      if (g.groups || from_user)
        for (End& e : g.end)
          if (!e.reaped) signal_end(e, sig);
      // Give the ends a moment to finish, then the usual escalation.
      double limit = now + 5;
      if (g.deadline == 0 || limit < g.deadline) g.deadline = limit;
    }
  }
  reap();
}

// ---- The line ---------------------------------------------------------------

void enqueue(Dir& d, unsigned char c, double now) {
  double start = std::max(now, d.free_at);
  double end = start + d.char_time;
  d.free_at = end;
  double due = std::max(end + d.line_delay, d.last_due);
  d.last_due = due;
  d.q.push_back({c, due});
}

// The stall: once its count is on the wire, an XOFF follows and then nothing.
void check_stall(Dir& d, double now) {
  if (d.stalled || d.p.stall < 0 || d.wire < d.p.stall) return;
  d.stalled = true;
  d.st.xoff++;
  enqueue(d, kXOFF, now);
}

// Puts one character on the wire: character faults, the stall, pacing.
void wire_put(Dir& d, unsigned char c, double now) {
  if (d.stalled || g.end[d.to].dst_dead) {
    d.st.discarded++;
    return;
  }
  if (rng_chance(d.drop_rng, d.p.drop)) {
    d.st.dropped++;
    return;
  }
  if (d.p.flip > 0 && rng_chance(d.flip_rng, d.p.flip)) {
    c ^= static_cast<unsigned char>(1u << (rng_next(d.flip_rng) % 8));
    d.st.flipped++;
  }
  enqueue(d, c, now);
  d.wire++;
  check_stall(d, now);
}

// The line stage: whole-line drops and duplicates, and the jitter per line.
void line_put(Dir& d, unsigned char c, double now) {
  if (c == kXON || c == kXOFF) {
    wire_put(d, c, now);
    return;
  }
  if (d.line_start) {
    d.line_start = false;
    d.line_delay = d.p.latency + (d.p.jitter > 0 ? d.p.jitter * rng_unit(d.jitter_rng) : 0);
    // One draw decides both, so each happens at its own asked rate.
    double u = rng_unit(d.line_rng);
    d.line_drop = u < d.p.drop_line;
    d.line_dup = !d.line_drop && u < d.p.drop_line + d.p.dup_line;
    d.dup_buf.clear();
  }
  if (d.line_drop) {
    if (c == kCR) {
      d.st.lines_dropped++;
      d.line_start = true;
    }
    return;
  }
  wire_put(d, c, now);
  if (d.line_dup) d.dup_buf.push_back(static_cast<char>(c));
  if (c == kCR) {
    d.line_start = true;
    if (d.line_dup) {
      d.st.lines_duped++;
      for (char k : d.dup_buf) wire_put(d, static_cast<unsigned char>(k), now);
    }
  }
}

bool can_read(const Dir& d, double now) {
  if (d.src_eof || d.q.size() >= d.queue_cap) return false;
  return d.char_time == 0 || d.free_at - now < kReadAhead - quantum;
}

// How much a read may take now to fill the read-ahead.
size_t read_room(const Dir& d, double now) {
  if (d.char_time == 0) return d.read_chunk;
  double backlog = std::max(0.0, d.free_at - now);
  return static_cast<size_t>((kReadAhead - backlog) / d.char_time) + 1;
}

// When pacing is what keeps a direction from reading, the time it may again.
double read_wake(const Dir& d) {
  if (d.src_eof || d.char_time == 0 || d.q.size() >= d.queue_cap) return INFINITY;
  return d.free_at - kReadAhead + quantum;
}

void do_read(Dir& d, double now) {
  End& src = g.end[d.from];
  unsigned char buf[4096];
  size_t want = std::min(sizeof buf, read_room(d, now));
  ssize_t n = read(src.fd, buf, want);
  if (n > 0) {
    d.st.read += n;
    if (d.record) fwrite(buf, 1, static_cast<size_t>(n), d.record);
    for (ssize_t i = 0; i < n; i++) line_put(d, buf[i], now);
    // A short read drained the source; a full one probably did not, so the
    // next read goes without a poll. A hung-up source is read until EOF.
    d.src_ready = static_cast<size_t>(n) == want || src.hup;
  } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
    d.src_ready = src.hup;
  } else {
    d.src_eof = true;  // EOF on a socket, EIO on a pty whose users all left
    d.src_ready = false;
  }
}

// The kill fault counts characters passed in both directions; a delivery
// never crosses its threshold, so the count at the kill is exact.
long kill_budget() {
  long budget = -1;
  for (End& e : g.end)
    if (e.kill_after >= 0 && !e.fault_killed) {
      long left = e.kill_after - g.total_passed;
      if (budget < 0 || left < budget) budget = left;
    }
  return budget;
}

void check_kills() {
  for (End& e : g.end)
    if (e.kill_after >= 0 && !e.fault_killed && g.total_passed >= e.kill_after) {
      e.fault_killed = true;
      signal_end(e, SIGKILL);
      mark_dst_dead(e);
    }
}

void do_deliver(Dir& d, double now) {
  End& dst = g.end[d.to];
  if (dst.dst_dead) {
    discard_queue(d);
    return;
  }
  unsigned char buf[4096];
  size_t n = 0;
  long budget = kill_budget();
  while (n < d.q.size() && n < sizeof buf && d.q[n].due <= now) {
    if (budget >= 0 && static_cast<long>(n) >= budget) break;
    buf[n] = d.q[n].c;
    n++;
  }
  if (n == 0) return;
  ssize_t w = write(dst.fd, buf, n);
  if (w < 0) {
    if (errno == EAGAIN || errno == EINTR) {
      d.blocked = true;
      return;
    }
    mark_dst_dead(dst);  // EPIPE: the end has closed its line
    return;
  }
  d.q.erase(d.q.begin(), d.q.begin() + w);
  d.st.passed += w;
  g.total_passed += w;
  d.blocked = static_cast<size_t>(w) < n;
  check_kills();
}

void maybe_hang_up(Dir& d) {
  End& dst = g.end[d.to];
  if (!g.hangup || d.hung_up || !d.src_eof || !d.q.empty() || !dst.is_socket || dst.dst_dead)
    return;
  shutdown(dst.fd, SHUT_WR);
  d.hung_up = true;
}

double deliver_wake(const Dir& d) {
  if (d.q.empty() || d.blocked || g.end[d.to].dst_dead) return INFINITY;
  if (kill_budget() == 0) return INFINITY;
  return d.q.front().due;
}

void check_deadlines(double now) {
  if (g.deadline > 0 && !g.termed && now >= g.deadline) {
    g.termed = true;
    g.timed_out = g.timeout > 0 && now >= g.timeout;
    for (End& e : g.end)
      if (!e.reaped) signal_end(e, SIGTERM);
    g.kill_deadline = now + g.grace;
  }
  if (g.termed && !g.killed && now >= g.kill_deadline) {
    g.killed = true;
    for (End& e : g.end)
      if (!e.reaped) signal_end(e, SIGKILL);
  }
}

void run() {
  for (Dir& d : g.dir) check_stall(d, 0);
  check_kills();
  while (!(g.end[0].reaped && g.end[1].reaped)) {
    double now = now_rel();
    check_deadlines(now);
    for (Dir& d : g.dir) {
      do_deliver(d, now);
      maybe_hang_up(d);
    }
    for (Dir& d : g.dir)
      if (d.src_ready && can_read(d, now)) do_read(d, now);

    pollfd pfd[3];
    int np = 0;
    pfd[np++] = {g.sig_pipe[0], POLLIN, 0};
    int slot[2] = {-1, -1};
    for (int i = 0; i < 2; i++) {
      End& e = g.end[i];
      if (e.hup) continue;
      short ev = 0;
      if (!g.dir[i].src_ready && can_read(g.dir[i], now)) ev |= POLLIN;
      if (g.dir[1 - i].blocked && !e.dst_dead) ev |= POLLOUT;
      // With no events asked, poll still reports a hang-up: that is wanted.
      slot[i] = np;
      pfd[np++] = {e.fd, ev, 0};
    }
    double wake = INFINITY;
    for (Dir& d : g.dir) {
      wake = std::min(wake, deliver_wake(d));
      if (d.src_ready) wake = std::min(wake, can_read(d, now) ? now : read_wake(d));
      // Pacing alone holds the read back: poll was not asked to watch the
      // source, so look again when the pacing lets go (nothing else may wake
      // the cable once the other end has gone).
      else if (!can_read(d, now)) wake = std::min(wake, read_wake(d));
    }
    if (g.deadline > 0 && !g.termed) wake = std::min(wake, g.deadline);
    if (g.termed && !g.killed) wake = std::min(wake, g.kill_deadline);
    timespec ts, *tsp = nullptr;
    if (std::isfinite(wake)) {
      if (wake > now) wake = std::ceil(wake / quantum) * quantum;
      double dt = std::max(0.0, wake - now);
      ts.tv_sec = static_cast<time_t>(dt);
      ts.tv_nsec = static_cast<long>(std::ceil((dt - ts.tv_sec) * 1e9));
      if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000L;
      }
      tsp = &ts;
    }
    int r = ppoll(pfd, np, tsp, nullptr);
    if (r < 0 && errno != EINTR) setup_error("poll");
    now = now_rel();
    if (r > 0 && (pfd[0].revents & POLLIN)) handle_signals(now);
    for (int i = 0; i < 2; i++) {
      if (slot[i] < 0 || r <= 0) continue;
      End& e = g.end[i];
      short rev = pfd[slot[i]].revents;
      if (rev & POLLOUT) g.dir[1 - i].blocked = false;
      if ((rev & POLLIN) && can_read(g.dir[i], now)) do_read(g.dir[i], now);
      // A hung-up end is read on the timer from now on: poll would report
      // it at once, every time.
      if (rev & (POLLHUP | POLLERR)) {
        e.hup = true;
        g.dir[i].src_ready = !g.dir[i].src_eof;
        mark_dst_dead(e);
      }
    }
  }
}

// ---- Report -----------------------------------------------------------------

void report(double elapsed) {
  std::string s = "cable:";
  auto add = [&](const std::string& k, const std::string& v) { s += " " + k + "=" + v; };
  auto num = [](long v) { return std::to_string(v); };
  auto secs = [](double v) {
    char b[32];
    snprintf(b, sizeof b, "%.3f", v);
    return std::string(b);
  };
  for (End& e : g.end) {
    std::string x(1, e.name);
    int code = WIFEXITED(e.status) ? WEXITSTATUS(e.status) : 128 + WTERMSIG(e.status);
    add(x + "_exit", num(code));
    add(x + "_signal", num(WIFSIGNALED(e.status) ? WTERMSIG(e.status) : 0));
    add(x + "_killed", num(e.fault_killed ? 1 : 0));
    double cpu = e.ru.ru_utime.tv_sec + e.ru.ru_utime.tv_usec * 1e-6 + e.ru.ru_stime.tv_sec +
                 e.ru.ru_stime.tv_usec * 1e-6;
    add(x + "_cpu", secs(cpu));
    add(x + "_maxrss", num(e.ru.ru_maxrss));
  }
  add("timeout", num(g.timed_out ? 1 : 0));
  add("elapsed", secs(elapsed));
  struct rusage self {};
  getrusage(RUSAGE_SELF, &self);
  add("cpu", secs(self.ru_utime.tv_sec + self.ru_utime.tv_usec * 1e-6 + self.ru_stime.tv_sec +
                  self.ru_stime.tv_usec * 1e-6));
  for (Dir& d : g.dir) {
    std::string p = std::string(d.name) + "_";
    add(p + "read", num(d.st.read));
    add(p + "passed", num(d.st.passed));
    add(p + "flipped", num(d.st.flipped));
    add(p + "dropped", num(d.st.dropped));
    add(p + "lines_dropped", num(d.st.lines_dropped));
    add(p + "lines_duped", num(d.st.lines_duped));
    add(p + "xoff", num(d.st.xoff));
    add(p + "discarded", num(d.st.discarded + static_cast<long>(d.q.size())));
  }
  fprintf(stderr, "%s\n", s.c_str());
}

int exit_code() {
  if (g.timed_out) return kExitTimeLimit;
  for (End& e : g.end)
    if (!WIFEXITED(e.status) || WEXITSTATUS(e.status) != 0) return kExitEndFailed;
  return kExitBothZero;
}

// Ends share the cable's process group only when the cable runs in the
// foreground of a terminal: there they must be able to read keys and set the
// terminal, which a background group cannot do.
bool foreground_on_tty() {
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  bool fg = tcgetpgrp(fd) == getpgrp();
  close(fd);
  return fg;
}

}  // namespace

int main(int argc, char** argv) {
  // Standard descriptors must exist, or a socket could land on fd 0..2.
  for (int fd = 0; fd < 3; fd++)
    if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd) return kExitUsage;
  g.end[0].name = 'a';
  g.end[1].name = 'b';
  parse_args(argc, argv);
  g.start = mono_now();
  g.groups = !foreground_on_tty();
  for (int d = 0; d < 2; d++) init_dir(d);
  if (g.record)
    for (Dir& d : g.dir) {
      const std::string path = std::string(g.record) + "." + d.name;
      d.record = fopen(path.c_str(), "wb");
      if (!d.record) {
        fprintf(stderr, "cable: %s: %s\n", path.c_str(), strerror(errno));
        return 3;
      }
    }
  for (const Dir& d : g.dir)
    if (d.char_time > 0)
      quantum = std::min(quantum, std::max(kQuantumMin, kQuantumChars * d.char_time));
  install_signals();
  for (End& e : g.end) open_line(e);
  if (g.timeout > 0) g.deadline = g.timeout;
  for (End& e : g.end) start_end(e);
  run();
  double elapsed = now_rel();
  // Strays of an end that has exited would hold its line open.
  if (g.groups)
    for (End& e : g.end) kill(-e.pid, SIGTERM);
  report(elapsed);
  for (Dir& d : g.dir)
    if (d.record) fclose(d.record);
  return exit_code();
}
