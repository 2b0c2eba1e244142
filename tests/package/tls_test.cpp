// TLS between the client build and a real queue manager: a CA, a second CA,
// a server certificate and one for another host, made for the test by the
// openssl command; the package (ZEPHCLC, run by the real regina) and
// `kxsc -c` connect through libkxclient as an administrator's machine would.
// Every refusal must come at once, well inside the connect timeout, with
// the reason kxsc gives for it and the line the queue manager logs.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cued_interpreter.h"
#include "file_text.h"
#include "kx/kx.h"
#include "kx_fixture.h"
#include "kx_test_util.h"
#include "qmgr_log.h"
#include "rexx_check_argv.h"
#include "run_program.h"
#include "security/scram.h"
#include "security/secret.h"
#include "security/stream.h"
#include "wire/wire.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kQm[] = "TESTQM";
// Long enough that a refusal which waited for it would stand out.
constexpr int kConnectTimeoutSeconds = 60;

std::string g_dir;  // the certificates

// Runs argv (argv[0] looked up on PATH) with these settings added to the
// environment; its exit status, and its output in *output.
int run(const std::vector<std::string>& argv,
        const std::vector<std::string>& environment, std::string* output) {
  zeph::test::ProgramRun program;
  program.argv = argv;
  program.settings = environment;
  program.search_path = true;
  return zeph::test::run_program(program, output);
}

bool openssl(const std::string& command) {
  std::string out;
  return run({"/bin/sh", "-c",
              "cd '" + g_dir + "' && openssl " + command +
                  " >>openssl.log 2>&1"},
             {}, &out) == 0;
}

bool make_ca(const std::string& name) {
  return openssl(
      "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
      "-nodes -keyout " +
      name + ".key -out " + name + ".pem -days 2 -subj /CN=" + name +
      " -addext basicConstraints=critical,CA:TRUE -addext "
      "keyUsage=critical,keyCertSign,cRLSign");
}

// A key and a certificate for these subject names, issued by the CA "ca".
bool issue(const std::string& name, const std::string& san) {
  return openssl(
             "req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
             "-nodes -keyout " +
             name + ".key -out " + name + ".csr -subj /CN=" + name +
             " -addext subjectAltName=" + san) &&
         openssl("x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key " +
                 "-CAcreateserial -days 2 -copy_extensions copyall -out " +
                 name + ".pem");
}

std::string file(const std::string& name) { return g_dir + "/" + name; }

using kx::test::qmgr_log_path;
using kx::test::read_file;

std::string log_of(const kx::test::QueueManagerFixture& qm) {
  return qmgr_log_path(qm.home(), kQm);
}

std::string settings_of(const kx::test::QueueManagerFixture& qm) {
  return read_file(qm.home() + "/qmgrs/" + kQm + "/qmgr.conf");
}

// True once the queue manager's log holds `text` (it logs a failed
// handshake on its own thread, as the client goes on); waits at most 10 s.
bool logged(const kx::test::QueueManagerFixture& qm, const std::string& text) {
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (read_file(log_of(qm)).find(text) == std::string::npos) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The settings a client run gets: where to connect, and the CA file ("":
// no TLS).
std::vector<std::string> client_settings(const std::string& host, int port,
                                         const std::string& ca) {
  return {"KXSERVER=" + host + ":" + std::to_string(port),
          "KX_TLS_CA=" + (ca.empty() ? std::string() : file(ca + ".pem")),
          "KX_CONNECT_TIMEOUT=" + std::to_string(kConnectTimeoutSeconds),
          "ZEPH_QM=" + std::string(kQm)};
}

// `kxsc -c` with one PING; its exit status, and its output in *output.
int kxsc_ping(const std::vector<std::string>& settings, std::string* output) {
  return run({"/bin/sh", "-c",
              "echo 'PING QMGR' | '" ZEPH_KXSC_PATH "' -c " + std::string(kQm)},
             settings, output);
}

// A REXX program of tests/package/rexx run by regina with the client build
// (ZEPHCL, so its command function is ZEPHCLC); 0 when its output is the
// expected file's.
int rexx(const std::string& script, const std::string& expected,
         const std::string& argument, const std::vector<std::string>& settings,
         std::string* output) {
  zeph::test::RexxCheck check;
  check.script = script;
  check.expected = expected;
  check.argument = argument;
  return run(zeph::test::rexx_check_argv(check), settings, output);
}

kx::test::QueueManagerFixture::Options options() {
  kx::test::QueueManagerFixture::Options o;
  o.name = kQm;
  return o;
}

// Restarts the queue manager with the certificate `cert` (and its key)
// kept in its settings by `kxqm set`; "" leaves it plaintext.
void listen_with(kx::test::QueueManagerFixture& qm, const std::string& cert) {
  if (cert.empty()) return;
  ASSERT_TRUE(qm.stop());
  std::string out;
  ASSERT_EQ(qm.kxqm({"set", kQm, "--tls-cert", file(cert + ".pem"), "--tls-key",
                     file(cert + ".key")},
                    &out),
            0)
      << out;
  ASSERT_TRUE(qm.start(&out)) << out;
}

class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char name[] = "/tmp/kx-tls-qm-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    g_dir = name;
    // 192.0.2.1 is the address the network-namespace test listens on.
    ASSERT_TRUE(make_ca("ca") && make_ca("otherca") &&
                issue("server", "DNS:localhost,IP:127.0.0.1,IP:192.0.2.1") &&
                issue("wronghost", "DNS:other.example.org"))
        << "openssl failed; see " << g_dir << "/openssl.log";
  }
  static void TearDownTestSuite() {
    std::string out;
    EXPECT_EQ(run({"rm", "-rf", g_dir}, {}, &out), 0);
  }
};

struct Case {
  const char* name;
  const char* cert;  // the listener's certificate; "": plaintext
  const char* ca;    // KX_TLS_CA; "": unset
  const char* host;  // the host of KXSERVER
  const char* kxsc;  // part of what kxsc -c says
  const char* log;   // part of what the queue manager logs; "": nothing
};

std::ostream& operator<<(std::ostream& out, const Case& c) {
  return out << c.name;
}

const Case kCases[] = {
    {"VerifiedByName", "server", "ca", "localhost",
     "KX0001I Queue manager TESTQM is running.", ""},
    {"VerifiedByAddress", "server", "ca", "127.0.0.1",
     "KX0001I Queue manager TESTQM is running.", ""},
    {"UntrustedCa", "server", "otherca", "localhost",
     "TLS handshake with localhost failed: certificate verify failed: unable "
     "to get local issuer certificate (not issued by a CA of the CA file)",
     "TLS handshake with the client failed: "},
    {"WrongHost", "wronghost", "ca", "localhost",
     "TLS handshake with localhost failed: certificate verify failed: "
     "hostname mismatch (the certificate is not for localhost)",
     "TLS handshake with the client failed: "},
    {"PlaintextClientAtTlsListener", "server", "", "localhost",
     "speaks TLS: set KX_TLS_CA to the file of the CA that issued its "
     "certificate",
     "TLS handshake with the client failed: the peer does not speak TLS"},
    {"TlsClientAtPlaintextListener", "", "ca", "localhost",
     "TLS handshake with localhost failed: the connection was closed (is the "
     "peer speaking TLS?)",
     "malformed frame header; disconnected"},
};

class TlsCase : public Tls, public ::testing::WithParamInterface<Case> {};

TEST_P(TlsCase, ThePackageAndKxscConnectOnlyToATrustedQueueManager) {
  const Case& c = GetParam();
  kx::test::QueueManagerFixture qm(options());
  listen_with(qm, c.cert);
  if (HasFatalFailure()) return;
  const auto settings = client_settings(c.host, qm.port(), c.ca);
  const bool ok = std::string(c.log).empty();

  std::string out;
  auto start = Clock::now();
  EXPECT_EQ(rexx(ok ? "ping" : "failures", ok ? "ping" : "failures_connect",
                 "connect", settings, &out),
            0)
      << out;
  int status = kxsc_ping(settings, &out);
  // Not a measure of speed: a refusal that waited for the connect timeout
  // would take it twice.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(kConnectTimeoutSeconds));
  EXPECT_EQ(status == 0, ok) << out;
  EXPECT_NE(out.find(c.kxsc), std::string::npos) << out;
  if (!ok) {
    EXPECT_NE(out.find("reason 2059"), std::string::npos) << out;
    EXPECT_TRUE(logged(qm, c.log)) << read_file(log_of(qm));
  }
}

INSTANTIATE_TEST_SUITE_P(Package, TlsCase, ::testing::ValuesIn(kCases),
                         [](const auto& test) { return test.param.name; });

// Files given to start are kept for the next starts (relative paths made
// absolute); `kxqm set` with empty values goes back to plaintext.
TEST_F(Tls, StartKeepsTheFilesUntilSetDropsThem) {
  kx::test::QueueManagerFixture qm(options());
  ASSERT_TRUE(qm.stop());
  std::string out;
  ASSERT_EQ(run({"/bin/sh", "-c",
                 "cd '" + g_dir + "' && '" + kx::test::kxqm_path() +
                     "' start TESTQM --port 0 --tls-cert server.pem "
                     "--tls-key ./server.key"},
                {"KX_HOME=" + qm.home()}, &out),
            0)
      << out;
  const std::string conf = settings_of(qm);
  EXPECT_NE(conf.find("\ntls_cert = " + file("server.pem") + "\n"),
            std::string::npos)
      << conf;
  EXPECT_NE(conf.find("\ntls_key = " + file("server.key") + "\n"),
            std::string::npos)
      << conf;
  ASSERT_TRUE(qm.stop());
  ASSERT_TRUE(qm.start(&out)) << out;  // no TLS options this time
  EXPECT_TRUE(logged(qm,
                     "TCP listener speaks TLS (1.2 at least) with the "
                     "certificate " +
                         file("server.pem")));
  EXPECT_EQ(kxsc_ping(client_settings("localhost", qm.port(), "ca"), &out), 0)
      << out;
  // Nothing of the key reaches the log or the settings: its first line of
  // base64 is looked for.
  const std::string key = read_file(file("server.key"));
  const size_t body = key.find('\n') + 1;
  const std::string line = key.substr(body, key.find('\n', body) - body);
  ASSERT_GT(line.size(), 16u) << key.size();
  EXPECT_EQ(read_file(log_of(qm)).find(line), std::string::npos);
  EXPECT_EQ(settings_of(qm).find(line), std::string::npos);

  ASSERT_TRUE(qm.stop());
  ASSERT_EQ(qm.kxqm({"set", kQm, "--tls-cert=", "--tls-key="}, &out), 0) << out;
  EXPECT_NE(out.find("\ntls_cert = \ntls_key = \n"), std::string::npos) << out;
  ASSERT_TRUE(qm.start(&out)) << out;
  EXPECT_EQ(kxsc_ping(client_settings("localhost", qm.port(), ""), &out), 0)
      << out;
}

// TLS files that cannot be used are refused by set and start alike, with
// the reason, and nothing is kept.
TEST_F(Tls, UnusableFilesAreRefusedAndNotKept) {
  kx::test::QueueManagerFixture qm(options());
  std::string copied;
  ASSERT_EQ(run({"cp", file("server.key"), file("open.key")}, {}, &copied), 0)
      << copied;
  ASSERT_EQ(::chmod(file("open.key").c_str(), 0644), 0);
  struct Refusal {
    std::vector<std::string> files;
    std::string text;
  } refusals[] = {
      {{"--tls-cert", file("server.pem"), "--tls-key", file("open.key")},
       "kxqm: TLS: private key file " + file("open.key") +
           " has mode 0644: group or others may use it; make it 0600\n"},
      {{"--tls-cert", file("server.pem")},
       "kxqm: tls_cert is set but tls_key is not: TLS needs both\n"},
      {{"--tls-cert", file("server.pem"), "--tls-key", file("wronghost.key")},
       "kxqm: TLS: private key file " + file("wronghost.key") +
           " does not belong to the certificate in " + file("server.pem")},
      {{"--tls-cert", file("absent.pem"), "--tls-key", file("server.key")},
       "kxqm: TLS: certificate file " + file("absent.pem") + " cannot be used"},
  };
  const std::string before = settings_of(qm);
  ASSERT_TRUE(qm.stop());
  for (const Refusal& r : refusals) {
    for (const char* command : {"set", "start"}) {
      std::vector<std::string> args = {command, kQm};
      args.insert(args.end(), r.files.begin(), r.files.end());
      std::string out;
      EXPECT_EQ(qm.kxqm(args, &out), 1) << command << ": " << out;
      EXPECT_EQ(out.rfind(r.text, 0), 0u) << command << ": " << out;
      EXPECT_EQ(out.find("PRIVATE KEY"), std::string::npos) << out;
      EXPECT_FALSE(qm.running());
      EXPECT_EQ(settings_of(qm), before);
    }
  }
}

// TLS 1.1 is refused by the listener even to a client willing to use it;
// TLS 1.2 is taken.
TEST_F(Tls, TlsOnePointTwoIsTheOldestTaken) {
  kx::test::QueueManagerFixture qm(options());
  listen_with(qm, "server");
  if (HasFatalFailure()) return;
  const std::string connect =
      "openssl s_client -connect 127.0.0.1:" + std::to_string(qm.port()) +
      " -CAfile '" + file("ca.pem") + "' </dev/null";
  std::string out;
  EXPECT_NE(
      run({"/bin/sh", "-c", connect + " -tls1_1 -cipher 'DEFAULT:@SECLEVEL=0'"},
          {}, &out),
      0)
      << out;
  EXPECT_TRUE(logged(qm,
                     "no TLS version both accept (1.2 is the oldest "
                     "taken)"))
      << read_file(log_of(qm));
  EXPECT_EQ(run({"/bin/sh", "-c", connect + " -tls1_2"}, {}, &out), 0) << out;
  EXPECT_NE(out.find("TLSv1.2"), std::string::npos) << out;
}

// DISPLAY CONN tells a connection over TLS from one in the clear: kxsc's
// own connection is shown with the transport it came by.
TEST_F(Tls, DisplayConnShowsTheTransport) {
  kx::test::QueueManagerFixture qm(options());
  listen_with(qm, "server");
  if (HasFatalFailure()) return;
  std::string out;
  ASSERT_EQ(
      run({"/bin/sh", "-c",
           "echo 'DISPLAY CONN(*) TRANSPORT PEER' | '" ZEPH_KXSC_PATH "' -c " +
               std::string(kQm)},
          client_settings("localhost", qm.port(), "ca"), &out),
      0)
      << out;
  EXPECT_NE(out.find("KX0024I Display of CONN(*): 1 object."),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(") PEER('tcp 127.0.0.1 port "), std::string::npos) << out;
  EXPECT_NE(out.find("') TRANSPORT(TLS)\n"), std::string::npos) << out;
}

// Two ZEPHCLC calls of one interpreter over TLS use one transport, its TLS
// session included (a session lives on one socket): the queue manager holds
// the same socket after each.
TEST_F(Tls, TwoCallsOfOneInterpreterKeepTheirSession) {
  kx::test::QueueManagerFixture qm(options());
  listen_with(qm, "server");
  if (HasFatalFailure()) return;
  const std::set<std::string> listeners = zeph::testing::sockets_of(qm.pid());
  zeph::testing::Interpreter regina(
      zeph::testing::program_for("ZEPHCL", g_dir), kQm,
      client_settings("localhost", qm.port(), "ca"));
  ASSERT_EQ(regina.call(), "0 0 0 ZEPHCLC OK");
  const std::set<std::string> first =
      zeph::testing::without(zeph::testing::sockets_of(qm.pid()), listeners);
  EXPECT_EQ(first.size(), 1u);
  ASSERT_EQ(regina.call(), "0 0 0 ZEPHCLC OK");
  EXPECT_EQ(
      zeph::testing::without(zeph::testing::sockets_of(qm.pid()), listeners),
      first);
  EXPECT_EQ(regina.end(), 0);
}

// Over TLS the SCRAM exchange is bound to the session: a client that does
// not bind (as one that relays a proof from another session would not) is
// refused at its first message, and one that binds gets in.
TEST_F(Tls, AnExchangeNotBoundToItsSessionIsRefused) {
  kx::test::QueueManagerFixture qm(options());
  listen_with(qm, "server");
  if (HasFatalFailure()) return;
  std::unique_ptr<kx::security::TlsContext> context;
  ASSERT_TRUE(kx::security::TlsContext::client(file("ca.pem"), &context).ok());
  for (const bool bound : {false, true}) {
    SCOPED_TRACE(bound ? "bound" : "not bound");
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(qm.port()));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::unique_ptr<kx::security::TlsStream> tls;
    ASSERT_TRUE(
        kx::security::TlsStream::connect(*context, fd, "localhost", 10000, &tls)
            .ok());
    tls->set_receive_timeout(10000);
    const kx::security::Secret password(qm.password());
    kx::security::scram::ClientSettings settings;
    settings.user = kx::test::kTestUser;
    settings.password = &password;
    if (bound) {
      ASSERT_TRUE(tls->channel_binding(&settings.binding).ok());
    }
    kx::security::scram::Client client(std::move(settings));
    kx::wire::FrameReader reader(tls.get());
    kx::wire::AuthClientFirst first;
    ASSERT_TRUE(client.first_message(&first.message).ok());
    ASSERT_TRUE(kx::wire::send_frame(*tls, kx::wire::encode(1, first)).ok());
    kx::wire::Header h;
    std::string payload;
    ASSERT_TRUE(reader.read(&h, &payload).frame());
    kx::wire::AuthServerFirst server_first;
    ASSERT_TRUE(kx::wire::decode(payload, &server_first).ok());
    if (!bound) {
      EXPECT_EQ(server_first.cc, KXCC_FAILED);
      EXPECT_EQ(server_first.rc, KXRC_NOT_AUTHORIZED);
    } else {
      ASSERT_EQ(server_first.cc, KXCC_OK);
      kx::wire::AuthClientFinal final_message;
      ASSERT_TRUE(
          client.final_message(server_first.message, &final_message.message)
              .ok());
      ASSERT_TRUE(
          kx::wire::send_frame(*tls, kx::wire::encode(2, final_message)).ok());
      ASSERT_TRUE(reader.read(&h, &payload).frame());
      kx::wire::AuthServerFinal server_final;
      ASSERT_TRUE(kx::wire::decode(payload, &server_final).ok());
      EXPECT_EQ(server_final.cc, KXCC_OK);
      EXPECT_TRUE(client.verify_server(server_final.message).ok());
    }
    tls.reset();
    ::close(fd);
  }
}

// A client spoken frame by frame over TLS on loopback: it authenticates as
// the test user, its exchange bound to its session, and connects with wire
// protocol version 3 (heartbeats). `send_buffer` is its socket's SO_SNDBUF
// (0: the system's), so that what it sends cannot wait on its own side.
class TlsPeer {
 public:
  ::testing::AssertionResult start(const kx::test::QueueManagerFixture& qm,
                                   const kx::security::TlsContext& context,
                                   int send_buffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (send_buffer > 0) {
      setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(qm.port()));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        !kx::security::TlsStream::connect(context, fd_, "localhost", 10000,
                                          &tls_)
             .ok()) {
      return ::testing::AssertionFailure() << "no TLS session";
    }
    // Bounds every wait of the test, a send into a full socket included.
    tls_->set_receive_timeout(10000);
    tls_->set_send_timeout(10000);
    reader_.reset(tls_.get());
    const kx::security::Secret password(qm.password());
    kx::security::scram::ClientSettings settings;
    settings.user = kx::test::kTestUser;
    settings.password = &password;
    if (!tls_->channel_binding(&settings.binding).ok()) {
      return ::testing::AssertionFailure() << "no channel binding";
    }
    kx::security::scram::Client client(std::move(settings));
    kx::wire::AuthClientFirst first;
    kx::wire::AuthServerFirst server_first;
    kx::wire::AuthClientFinal final_message;
    kx::wire::AuthServerFinal server_final;
    if (!client.first_message(&first.message).ok() ||
        !request(kx::wire::encode(1, first), &server_first) ||
        server_first.cc != KXCC_OK ||
        !client.final_message(server_first.message, &final_message.message)
             .ok() ||
        !request(kx::wire::encode(2, final_message), &server_final) ||
        server_final.cc != KXCC_OK) {
      return ::testing::AssertionFailure() << "not authenticated";
    }
    kx::wire::ConnRequest conn;
    kx::test::set_field(conn.qmgr_name, KX_NAME_LENGTH, kQm);
    conn.program = "tls_test";
    conn.heartbeat_ms = 1000;
    kx::wire::ConnReply connected;
    if (!request(kx::wire::encode(3, conn), &connected) ||
        connected.cc != KXCC_OK) {
      return ::testing::AssertionFailure() << "CONN failed";
    }
    heartbeat_ms_ = connected.heartbeat_ms;
    return ::testing::AssertionSuccess();
  }
  ~TlsPeer() {
    tls_.reset();
    if (fd_ >= 0) ::close(fd_);
  }

  int32_t heartbeat_ms() const { return heartbeat_ms_; }
  // The handle of the default local queue, opened with `options`; 0 when
  // the open failed.
  int32_t open_queue(int32_t options) {
    kx::wire::OpenRequest req;
    req.od = kx::test::make_od("SYSTEM.DEFAULT.LOCAL.QUEUE");
    req.options = options;
    kx::wire::OpenReply reply;
    return request(kx::wire::encode(++seq_, req), &reply) && reply.cc == KXCC_OK
               ? reply.hobj
               : 0;
  }
  bool put(int32_t hobj, std::string_view data) {
    kx::wire::PutRequest req;
    req.hobj = hobj;
    req.md = kx::test::make_md();
    req.pmo = kx::test::make_pmo();
    req.data = data;
    kx::wire::PutReply reply;
    return request(kx::wire::encode(++seq_, req), &reply) &&
           reply.cc == KXCC_OK;
  }
  bool get_waiting_without_limit(int32_t hobj) {
    kx::wire::GetRequest req;
    req.hobj = hobj;
    req.md = kx::test::make_md();
    req.gmo =
        kx::test::make_gmo(KXGMO_WAIT | KXGMO_NO_SYNCPOINT, KX_WAIT_UNLIMITED);
    req.buffer_length = 100;
    return send(kx::wire::encode(++seq_, req));
  }
  bool send(const std::string& frame) {
    return kx::wire::send_frame(*tls_, frame).ok();
  }
  // The next frame that is not a heartbeat.
  bool next_reply(kx::wire::Header* h, std::string* payload) {
    while (reader_.read(h, payload).frame()) {
      if (h->opcode != kx::wire::kHeartbeatOpcode) return true;
    }
    return false;
  }

 private:
  template <typename Reply>
  bool request(const std::string& frame, Reply* reply) {
    kx::wire::Header h;
    std::string payload;
    return send(frame) && next_reply(&h, &payload) &&
           kx::wire::decode(payload, reply).ok();
  }

  int fd_ = -1;
  std::unique_ptr<kx::security::TlsStream> tls_;
  kx::wire::FrameReader reader_;
  uint32_t seq_ = 3;
  int32_t heartbeat_ms_ = 0;
};

// The queue manager's socket buffer for what a peer sends: the initial
// size of net.ipv4.tcp_rmem, which grows only as it is read.
long receive_buffer_bytes() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_rmem");
  long low = 0, initial = 0;
  in >> low >> initial;
  return initial > 0 ? initial : 131072;
}

// While a get waits over TLS, the heartbeat answers are read inside the
// session: the test's client sends, during a get waiting without limit,
// answers making several times what the queue manager's socket buffer and
// its own hold, each in a record of its own as the client library sends
// them; were they left unread the socket would fill, its sends would stop
// (each is bounded) and the get would be cut off as silent. Then a put from
// a second connection reaches the waiting get.
TEST_F(Tls, HeartbeatAnswersAreReadInsideTheSessionWhileAGetWaits) {
  kx::test::QueueManagerFixture qm(options());
  ASSERT_TRUE(qm.stop());
  std::string out;
  ASSERT_EQ(qm.kxqm({"set", kQm, "--tls-cert", file("server.pem"), "--tls-key",
                     file("server.key"), "--heartbeat-interval", "1"},
                    &out),
            0)
      << out;
  ASSERT_TRUE(qm.start(&out)) << out;
  std::unique_ptr<kx::security::TlsContext> context;
  ASSERT_TRUE(kx::security::TlsContext::client(file("ca.pem"), &context).ok());

  constexpr int kSendBuffer = 16384;
  TlsPeer getter;
  ASSERT_TRUE(getter.start(qm, *context, kSendBuffer));
  EXPECT_EQ(getter.heartbeat_ms(), 1000);
  const int32_t input = getter.open_queue(KXOO_INPUT_SHARED);
  ASSERT_NE(input, 0);
  ASSERT_TRUE(getter.get_waiting_without_limit(input));

  const std::string answer = kx::wire::encode_heartbeat_answer(0);
  const long answers =
      std::max<long>(20000, 3 * (receive_buffer_bytes() + 2 * kSendBuffer) /
                                static_cast<long>(answer.size()));
  for (long i = 0; i < answers; ++i) {
    ASSERT_TRUE(getter.send(answer))
        << "answer " << i << " of " << answers << "\n"
        << read_file(log_of(qm));
  }

  TlsPeer putter;
  ASSERT_TRUE(putter.start(qm, *context, 0));
  const int32_t output = putter.open_queue(KXOO_OUTPUT);
  ASSERT_NE(output, 0);
  ASSERT_TRUE(putter.put(output, "after the answers"));

  kx::wire::Header h;
  std::string payload;
  ASSERT_TRUE(getter.next_reply(&h, &payload)) << read_file(log_of(qm));
  ASSERT_EQ(h.opcode,
            static_cast<uint16_t>(kx::wire::Opcode::get) | kx::wire::kReplyBit);
  kx::wire::GetReply reply;
  ASSERT_TRUE(kx::wire::decode(payload, &reply).ok());
  EXPECT_EQ(reply.cc, KXCC_OK) << reply.rc;
  EXPECT_EQ(reply.data, "after the answers");
  EXPECT_EQ(read_file(log_of(qm)).find("no answer to its heartbeats"),
            std::string::npos)
      << read_file(log_of(qm));
}

// A listener on an address that is not loopback needs TLS or the insecure
// flag. The refusal is checked here; listening is tried only on an address
// of a network namespace this test makes, where no one else can reach it.
TEST_F(Tls, NonLoopbackListenerNeedsTlsOrTheInsecureFlag) {
  kx::test::QueueManagerFixture qm(options());
  ASSERT_TRUE(qm.stop());
  std::string out;
  EXPECT_EQ(qm.kxqm({"start", kQm, "--address", "0.0.0.0"}, &out), 1);
  EXPECT_EQ(out,
            "kxqm: refusing to listen on 0.0.0.0 without TLS: it is not a "
            "loopback address, so commands and messages would cross the "
            "network in plaintext; give --tls-cert FILE and --tls-key FILE, "
            "or --insecure-plaintext to listen in plaintext all the same\n");
  EXPECT_FALSE(qm.running());

  // In the namespace: plaintext is refused, then taken with the flag; TLS
  // needs no flag. Each start is followed by a connect through kxsc -c.
  const std::string kxqm = "'" + kx::test::kxqm_path() + "' ";
  const std::string ping =
      "echo 'PING QMGR' | env KXSERVER=192.0.2.1:$(cat "
      "\"$KX_HOME/qmgrs/TESTQM/port\")";
  const std::string kxsc = " '" ZEPH_KXSC_PATH "' -c TESTQM";
  const std::string script =
      "ip link set lo up && ip addr add 192.0.2.1/32 dev lo || exit 77\n"
      "set -x\n" +
      kxqm + "start TESTQM --address 192.0.2.1 --port 0 && exit 1\n" + kxqm +
      "start TESTQM --address 192.0.2.1 --port 0 --insecure-plaintext "
      "|| exit 1\n" +
      ping + kxsc + " || r=1\n" + kxqm + "stop TESTQM --immediate || exit 1\n" +
      kxqm + "start TESTQM --address 192.0.2.1 --port 0 --tls-cert '" +
      file("server.pem") + "' --tls-key '" + file("server.key") +
      "' || exit 1\n" + ping + " KX_TLS_CA='" + file("ca.pem") + "'" + kxsc +
      " || r=1\n" + kxqm + "stop TESTQM --immediate || exit 1\n" +
      "exit ${r:-0}\n";
  int status =
      run({"unshare", "--net", "/bin/sh", "-c", script},
          {"KX_HOME=" + qm.home(), "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, &out);
  if (status == 77 || (status != 0 && out.find("unshare:") == 0)) {
    GTEST_SKIP() << "no network namespace can be made here: " << out;
  }
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("KX0001I Queue manager TESTQM is running."),
            std::string::npos)
      << out;
  EXPECT_TRUE(logged(qm,
                     "without TLS (--insecure-plaintext): commands and "
                     "messages cross the network in plaintext"));
  EXPECT_FALSE(qm.running());
}

}  // namespace
