// Network namespaces joined to this one by veth pairs, and TLS
// certificates, made by a test for itself (tests/hardening).
#ifndef KX_TESTS_HARDENING_NETWORK_PAIR_H
#define KX_TESTS_HARDENING_NETWORK_PAIR_H

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace kx::test {

inline bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A network namespace with a queue manager's host in it, joined to this
// one by a veth pair: 10.231.N.1 here, 10.231.N.2 there (a /29, so that
// 10.231.N.5 is an address on the link that nobody has). Made and removed
// by the test (only root can); what a test killed before it could remove
// is removed by the next run. A test may make several, each with its own
// `index` (0 to 9). A partition is an nftables table in the
// other namespace that drops everything on the link, both ways, with no
// word to either side; the host namespace's rules are never touched.
struct NetworkPair {
  std::string ns, here, there, prefix;
  std::string why_not;  // set when none could be made
  bool made = false;

  explicit NetworkPair(int index = 0) {
    if (::geteuid() != 0) {
      why_not =
          "they need root (running as uid " + std::to_string(::geteuid()) + ")";
      return;
    }
    if (!run("ip netns list") || !run("nft --version")) {
      why_not = "they need ip netns (iproute2) and nft (nftables)";
      return;
    }
    remove_leftovers();
    const std::string n = free_subnet();
    const std::string suffix = index == 0 ? "" : "-" + std::to_string(index);
    const std::string link = index == 0 ? "" : "x" + std::to_string(index);
    ns = "kxcb" + std::to_string(::getpid()) + suffix;
    here = "kxa" + std::to_string(::getpid() % 100000) + link;
    there = "kxb" + std::to_string(::getpid() % 100000) + link;
    prefix = "10.231." + n + ".";
    if (!run("ip netns add " + ns)) {
      why_not = "ip netns add failed (no network namespaces here)";
      return;
    }
    made = true;
    if (!run("ip link add " + here + " type veth peer name " + there) ||
        !run("ip link set " + there + " netns " + ns) ||
        !run("ip addr add " + prefix + "1/29 dev " + here) ||
        !run("ip link set " + here + " up") ||
        !in_ns("ip addr add " + prefix + "2/29 dev " + there) ||
        !in_ns("ip link set " + there + " up") || !in_ns("ip link set lo up")) {
      why_not = "the veth pair could not be set up";
      cleanup();
    }
  }
  ~NetworkPair() { cleanup(); }
  NetworkPair(const NetworkPair&) = delete;
  NetworkPair& operator=(const NetworkPair&) = delete;

  bool in_ns(const std::string& command) const {
    return run("ip netns exec " + ns + " " + command);
  }
  void cleanup() {
    if (!made) return;
    run("ip link del " + here);  // takes its peer with it
    run("ip netns del " + ns);
    made = false;
  }
  // The namespaces of runs that ended without removing theirs (their
  // process is gone), and so their veth pairs.
  static void remove_leftovers() {
    FILE* list = ::popen("ip netns list 2>/dev/null", "r");
    if (list == nullptr) return;
    char line[256];
    std::vector<std::string> stale;
    while (std::fgets(line, sizeof line, list) != nullptr) {
      std::string name = line;
      name = name.substr(0, name.find_first_of(" \n"));
      if (name.rfind("kxcb", 0) != 0) continue;
      const size_t dash = name.find('-');
      const std::string pid =
          name.substr(4, dash == name.npos ? name.npos : dash - 4);
      if (pid.empty() || pid.find_first_not_of("0123456789") != pid.npos) {
        continue;
      }
      if (::kill(std::stoi(pid), 0) != 0 && errno == ESRCH) {
        stale.push_back(name);
      }
    }
    ::pclose(list);
    for (const std::string& name : stale) {
      const size_t dash = name.find('-');
      const std::string link =
          dash == name.npos ? "" : "x" + name.substr(dash + 1);
      const std::string n = std::to_string(std::stoi(name.substr(4)) % 100000);
      run("ip link del kxa" + n + link);
      run("ip netns del " + name);
    }
  }
  // A third octet that no address of this host uses yet (runs of other
  // checkouts may make pairs of their own at the same time).
  static std::string free_subnet() {
    int first = ::getpid() % 250 + 1;
    for (int i = 0; i < 250; ++i) {
      const std::string n = std::to_string((first + i) % 250 + 1);
      if (!run("ip -o addr show | grep -q ' 10\\.231\\." + n + "\\.'")) {
        return n;
      }
    }
    return std::to_string(first);
  }
  // Everything on the link is dropped from now on, both ways.
  bool partition() const {
    const std::string rules =
        "table inet kxpartition {\n"
        " chain in { type filter hook input priority -300; policy accept;\n"
        "  iifname \"" +
        there +
        "\" drop; }\n"
        " chain out { type filter hook output priority -300; policy accept;\n"
        "  oifname \"" +
        there +
        "\" drop; }\n"
        "}\n";
    char path[] = "/tmp/kx-partition-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) return false;
    const bool written = ::write(fd, rules.data(), rules.size()) ==
                         static_cast<ssize_t>(rules.size());
    ::close(fd);
    const bool ok = written && in_ns(std::string("nft -f ") + path);
    ::unlink(path);
    return ok;
  }
  bool heal() const { return in_ns("nft delete table inet kxpartition"); }

  // A TCP listener in the other namespace that never accepts: the kernel
  // completes connections to it, and nobody ever answers. -1 on failure.
  int silent_listener(int* port) const {
    int result = -1;
    std::thread([&] {
      int ns_fd =
          ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns_fd < 0) return;
      const bool joined = ::setns(ns_fd, CLONE_NEWNET) == 0;
      ::close(ns_fd);
      if (!joined) return;  // this thread only; it ends here
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      inet_pton(AF_INET, (prefix + "2").c_str(), &a.sin_addr);
      socklen_t len = sizeof a;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
          ::listen(fd, 16) != 0 ||
          getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return;
      }
      *port = ntohs(a.sin_port);
      result = fd;
    }).join();
    return result;
  }
};

// A CA and a certificate for `alt_names` (by default 127.0.0.1 and
// localhost) made by the openssl command, in a directory of the test's own.
struct TestCertificates {
  std::string dir;
  bool made = false;
  explicit TestCertificates(
      const std::string& alt_names = "IP:127.0.0.1,DNS:localhost") {
    char pattern[] = "/tmp/kx-certs-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    dir = pattern;
    const std::string in = "cd '" + dir + "' && openssl ";
    const std::string quiet = " >>openssl.log 2>&1";
    made =
        std::system((in +
                     "req -x509 -newkey ec -pkeyopt "
                     "ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out "
                     "ca.pem -days 2 -subj /CN=ca -addext "
                     "basicConstraints=critical,CA:TRUE -addext "
                     "keyUsage=critical,keyCertSign,cRLSign" +
                     quiet)
                        .c_str()) == 0 &&
        std::system((in +
                     "req -new -newkey ec -pkeyopt "
                     "ec_paramgen_curve:prime256v1 -nodes -keyout qm.key -out "
                     "qm.csr -subj /CN=qm -addext "
                     "subjectAltName=" +
                     alt_names + quiet)
                        .c_str()) == 0 &&
        std::system((in +
                     "x509 -req -in qm.csr -CA ca.pem -CAkey ca.key "
                     "-CAcreateserial -days 2 -copy_extensions copyall -out "
                     "qm.pem" +
                     quiet)
                        .c_str()) == 0 &&
        ::chmod((dir + "/qm.key").c_str(), 0600) == 0;
  }
  ~TestCertificates() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

}  // namespace kx::test

#endif  // KX_TESTS_HARDENING_NETWORK_PAIR_H
