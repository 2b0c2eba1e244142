// What libkxclient gives away when it logs in, against a real queue
// manager and a program that takes its port over loopback TCP: no proof to
// a server that asks for fewer PBKDF2 iterations than the client accepts,
// or for another salt or count than the queue manager gave it before (the
// settings that allow each, on the one connection they name), and no
// salted password left in the process once its transports are closed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kx/kx.h"
#include "kx_fixture.h"
#include "kx_test_util.h"
#include "run_program.h"
#include "security/base64.h"
#include "wire/wire.h"

namespace kx::test {
namespace {

using Clock = std::chrono::steady_clock;

// A program on a stopped queue manager's port: it answers every AUTH_FIRST
// with the salt and count it chose, and counts the proofs (AUTH_FINAL)
// that clients send it, refusing each.
class Squatter {
 public:
  Squatter(int port, std::string salt, int iterations)
      : salt_(std::move(salt)), iterations_(iterations) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    listening_ =
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::listen(listener_, 8) == 0;
    if (listening_) thread_ = std::thread([this] { serve(); });
  }
  ~Squatter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  bool listening() const { return listening_; }
  int logins() const { return logins_; }
  int proofs() const { return proofs_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval tv{10, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      answer(fd);
      ::close(fd);
    }
  }
  void answer(int fd) {
    wire::FrameReader reader(fd);
    wire::Header h;
    std::string payload;
    wire::AuthClientFirst first;
    if (!reader.read(&h, &payload).frame() ||
        !wire::decode(payload, &first).ok()) {
      return;
    }
    ++logins_;
    const size_t r = first.message.find(",r=");
    if (r == std::string::npos) return;
    const std::string message = "r=" + first.message.substr(r + 3) +
                                "squat,s=" + security::base64_encode(salt_) +
                                ",i=" + std::to_string(iterations_);
    wire::AuthServerFirst reply{KXCC_OK, KXRC_NONE, message};
    if (!wire::send_frame(fd, wire::encode(h.sequence, reply)).ok()) return;
    if (!reader.read(&h, &payload).frame()) return;
    if (h.opcode == static_cast<uint16_t>(wire::Opcode::auth_final)) {
      ++proofs_;
      wire::AuthServerFinal refusal{KXCC_FAILED, KXRC_NOT_AUTHORIZED,
                                    "e=invalid-proof"};
      (void)wire::send_frame(fd, wire::encode(h.sequence, refusal));
    }
  }

  std::string salt_;
  int iterations_;
  int listener_ = -1;
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> logins_{0}, proofs_{0};
  std::thread thread_;
};

KXLONG connect_reason(const QueueManagerFixture& qm) {
  KXLONG hconn = 0;
  Codes c = conn(qm.name_field(), &hconn);
  if (c.cc != KXCC_FAILED) disc(&hconn);
  return c.rc;
}

// Sets `name` for one scope.
struct Setting {
  Setting(const char* name, const char* value) : name_(name) {
    ::setenv(name, value, 1);
  }
  ~Setting() { ::unsetenv(name_); }
  const char* name_;
};

TEST(ClientLogin, ASquatterGetsNoProofWithParametersOfItsOwn) {
  QueueManagerFixture qm;
  // The real queue manager is met once: its salt and count are
  // remembered.
  ASSERT_EQ(connect_reason(qm), KXRC_NONE);
  const int port = qm.port();
  ASSERT_TRUE(qm.stop());
  const std::string fewer =
      "kxsc: the queue manager asks for 4096 PBKDF2 iterations, fewer than "
      "the 100000 this client accepts";
  const std::string other_salt =
      "kxsc: the queue manager at 127.0.0.1:" + std::to_string(port) +
      " gives user " + kTestUser + " a salt other than the one it gave before";
  const std::string plain = "unknown user or wrong password";
  struct Case {
    const char* what;
    int iterations;
    const char* known_servers;   // nullptr: the fixture's (remembered)
    const char* min_iterations;  // KX_SCRAM_MIN_ITERATIONS, or nullptr
    const char* salt_change;     // KX_SCRAM_SALT_CHANGE, or nullptr
    int proofs;
    std::string kxsc_says;  // on standard error, after the reason code
  } cases[] = {
      {"fewer iterations, a client that was here before", 4096, nullptr,
       nullptr, nullptr, 0, fewer},
      {"fewer iterations, a client new here", 4096, "fresh", nullptr, nullptr,
       0, fewer},
      {"the real count, a salt of its own", 100000, nullptr, nullptr, nullptr,
       0, other_salt},
      {"fewer iterations, allowed by KX_SCRAM_MIN_ITERATIONS", 4096, "fresh",
       "4096", nullptr, 1, plain},
      {"a salt of its own, accepted by KX_SCRAM_SALT_CHANGE", 100000, nullptr,
       nullptr, "accept", 1, plain},
  };
  const std::string fresh = qm.home() + "/fresh_known_servers";
  const std::string fixture_file = std::getenv("KX_KNOWN_SERVERS");
  // The settings go back as they were, whatever fails below.
  struct Restored {
    std::string file;
    ~Restored() {
      ::setenv("KX_KNOWN_SERVERS", file.c_str(), 1);
      ::unsetenv("KX_SCRAM_MIN_ITERATIONS");
      ::unsetenv("KX_SCRAM_SALT_CHANGE");
    }
  } restored{fixture_file};
  for (const Case& c : cases) {
    ::unlink(fresh.c_str());
    ::setenv("KX_KNOWN_SERVERS",
             c.known_servers ? fresh.c_str() : fixture_file.c_str(), 1);
    if (c.min_iterations)
      ::setenv("KX_SCRAM_MIN_ITERATIONS", c.min_iterations, 1);
    if (c.salt_change) ::setenv("KX_SCRAM_SALT_CHANGE", c.salt_change, 1);
    Squatter squatter(port, "the same salt for everyone", c.iterations);
    ASSERT_TRUE(squatter.listening()) << c.what;
    EXPECT_EQ(connect_reason(qm), KXRC_NOT_AUTHORIZED) << c.what;
    EXPECT_GE(squatter.logins(), 1) << c.what;
    EXPECT_EQ(squatter.proofs(), c.proofs) << c.what;
    // kxsc -c says why, having asked the program for its parameters only.
    const int before = squatter.proofs();
    zeph::test::ProgramRun run;
    run.argv = {KX_TEST_KXSC_PATH, "-c", qm.name()};
    run.input = "PING QMGR\n";
    std::string out;
    EXPECT_EQ(zeph::test::run_program(run, &out), 2) << out;
    EXPECT_NE(out.find("reason 2035"), std::string::npos) << out;
    EXPECT_NE(out.find(c.kxsc_says), std::string::npos) << c.what << "\n"
                                                        << c.kxsc_says << "\n"
                                                        << out;
    EXPECT_LE(squatter.proofs() - before, c.proofs) << c.what;
    ::unsetenv("KX_SCRAM_MIN_ITERATIONS");
    ::unsetenv("KX_SCRAM_SALT_CHANGE");
  }
  ::setenv("KX_KNOWN_SERVERS", fixture_file.c_str(), 1);
  // The queue manager back on its port is known again: nothing changed
  // for the client, which never remembered the squatter's salt (it never
  // proved anything).
  std::string out;
  ASSERT_TRUE(qm.start(&out)) << out;
  EXPECT_EQ(connect_reason(qm), KXRC_NONE);
}

// ---------------------------------------------------------------- memory

// True when this process's writable memory holds the 32 bytes whose XOR
// with kMask is `masked`: the test's own copy, kept masked, is never what
// is found. The buffer read into is a mapping of its own, left out of the
// scan and unmapped after it.
constexpr unsigned char kMask = 0x5A;

bool memory_holds(const std::string& masked) {
  const size_t chunk = 1 << 20;
  void* map = ::mmap(nullptr, chunk, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return false;
  auto* buffer = static_cast<unsigned char*>(map);
  const uintptr_t own = reinterpret_cast<uintptr_t>(map);
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  bool found = false;
  const unsigned char first = static_cast<unsigned char>(masked[0]) ^ kMask;
  while (!found && std::getline(maps, line)) {
    uintptr_t start = 0, end = 0;
    char perms[5] = {};
    // Mappings of more than 1 GiB are a sanitizer's shadow memory,
    // reserved whole and never holding the program's data.
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3 ||
        perms[0] != 'r' || perms[1] != 'w' || start == own ||
        end - start > (uintptr_t{1} << 30)) {
      continue;
    }
    for (uintptr_t at = start; !found && at < end; at += chunk - 64) {
      const size_t want = std::min<uintptr_t>(chunk, end - at);
      ssize_t got = ::pread(mem, buffer, want, static_cast<off_t>(at));
      if (got < static_cast<ssize_t>(masked.size())) break;
      for (ssize_t i = 0; !found && i + 32 <= got; ++i) {
        if (buffer[i] != first) continue;
        size_t k = 1;
        while (k < masked.size() &&
               buffer[i + static_cast<ssize_t>(k)] ==
                   (static_cast<unsigned char>(masked[k]) ^ kMask)) {
          ++k;
        }
        found = k == masked.size();
      }
    }
  }
  ::close(mem);
  ::munmap(map, chunk);
  return found;
}

// The salted password of the fixture's user, masked: PBKDF2 of its password
// with the salt and count the client remembered at its first login (the
// count in *iterations).
std::string masked_salted_password(const QueueManagerFixture& qm,
                                   int* iterations) {
  std::ifstream in(std::getenv("KX_KNOWN_SERVERS"));
  std::string address, user, salt_text;
  in >> address >> user >> *iterations >> salt_text;
  std::string salt;
  if (!security::base64_decode(salt_text, &salt)) return "";
  unsigned char out[32];
  if (PKCS5_PBKDF2_HMAC(qm.password().data(),
                        static_cast<int>(qm.password().size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), *iterations,
                        EVP_sha256(), sizeof out, out) != 1) {
    return "";
  }
  std::string masked(sizeof out, '\0');
  for (size_t i = 0; i < sizeof out; ++i) {
    masked[i] = static_cast<char>(out[i] ^ kMask);
  }
  OPENSSL_cleanse(out, sizeof out);
  return masked;
}

TEST(ClientLogin, TheSaltedPasswordLivesNoLongerThanItsTransports) {
  Setting idle("KX_POOL_IDLE_TIMEOUT", "0.5");
  QueueManagerFixture qm;
  KXLONG hconn = 0;
  ASSERT_EQ(conn(qm.name_field(), &hconn), ok());
  int iterations = 0;
  const std::string masked = masked_salted_password(qm, &iterations);
  ASSERT_EQ(masked.size(), 32u);
  // What `kxqm user add` gave the fixture's user, and what the client
  // accepts without being told otherwise.
  EXPECT_EQ(iterations, 100000);
  // Held while the connection is open (which shows that the scan finds
  // it), and while its transport is kept for the next KXCONN.
  EXPECT_TRUE(memory_holds(masked));
  EXPECT_EQ(disc(&hconn), ok());
  EXPECT_TRUE(memory_holds(masked)) << "kept for the next KXCONN";
  // The kept transport is closed once idle for half a second; then the
  // salted password is gone. Bounded, never asserted as a time.
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(20);
  bool held = true;
  while (held && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held = memory_holds(masked);
  }
  EXPECT_FALSE(held) << "the salted password outlived the kept transport";
  // The next login computes it again and works as before.
  ASSERT_EQ(conn(qm.name_field(), &hconn), ok());
  EXPECT_EQ(disc(&hconn), ok());
}

}  // namespace
}  // namespace kx::test
