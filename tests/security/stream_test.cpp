// TLS streams over real loopback TCP connections, with a CA, server and
// wrong-host certificates made for the test by the openssl command.
#include "security/stream.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "security/secret.h"
#include "wire/wire.h"

namespace kx::security {
namespace {

using Clock = std::chrono::steady_clock;

// Set once in SetUpTestSuite and read by the free functions and the fixture alike. Nothing that
// runs a command or names a file may be used before that.
std::string g_dir;

// Runs in g_dir, so commands can use bare file names. The command goes to the shell unquoted,
// because callers chain and redirect inside it. True means that the shell reported success; what
// openssl printed is in openssl.log.
bool run(const std::string& command) {
  std::string line = "cd '" + g_dir + "' && " + command + " >>openssl.log 2>&1";
  return std::system(line.c_str()) == 0;
}

// A key and a certificate request for `name` with these subject names,
// signed by the CA `ca`.
bool issue(const std::string& name, const std::string& san,
           const std::string& ca) {
  // Two steps: a new P-256 key with a request, then the CA's signature. -nodes leaves the key
  // unencrypted, as the server needs it, and -copy_extensions carries the subject names over from
  // the request; without that the certificate would match no host.
  return run("openssl req -new -newkey ec -pkeyopt "
             "ec_paramgen_curve:prime256v1 -nodes -keyout " +
             name + ".key -out " + name + ".csr -subj /CN=" + name +
             " -addext subjectAltName=" + san) &&
         run("openssl x509 -req -in " + name + ".csr -CA " + ca +
             ".pem -CAkey " + ca +
             ".key -CAcreateserial -days 2 "
             "-copy_extensions copyall -out " +
             name + ".pem");
}

// As issue, with the validity dates `start` and `end` (YYMMDDHHMMSSZ):
// `openssl ca`, the command that takes dates in the past or the future.
bool issue_dated(const std::string& name, const std::string& start,
                 const std::string& end) {
  // Each certificate gets a database of its own, so the serial number can start at 01 each time
  // and no entry of another one gets in the way.
  const std::string db = name + ".db";
  // Writes what `openssl ca` insists on: an empty index, a serial file and a configuration. The
  // policy asks for a common name and nothing else, and copy_extensions keeps the subject name
  // DNS:localhost, so that the dates are all that is wrong with the result.
  return run("mkdir " + db + " && touch " + db + "/index && echo 01 >" + db +
             "/serial && (printf '%s\\n' '[ca]' 'default_ca=d' '[d]' "
             "'database=" +
             db + "/index' 'serial=" + db + "/serial' 'new_certs_dir=" + db +
             "' 'default_md=sha256' 'policy=p' 'copy_extensions=copy' "
             "'[p]' 'commonName=supplied' >" +
             name + ".cnf)") &&
         run("openssl req -new -newkey ec -pkeyopt "
             "ec_paramgen_curve:prime256v1 -nodes -keyout " +
             name + ".key -out " + name + ".csr -subj /CN=" + name +
             " -addext subjectAltName=DNS:localhost") &&
         run("openssl ca -batch -config " + name +
             ".cnf -cert ca.pem "
             "-keyfile ca.key -in " +
             name + ".csr -out " + name + ".pem -startdate " + start +
             " -enddate " + end);
}

bool make_ca(const std::string& name) {
  // Signs itself. CA:TRUE and keyCertSign are what allow it to issue others; without them a client
  // would not accept it as the issuer of the server's certificate.
  return run(
      "openssl req -x509 -newkey ec -pkeyopt "
      "ec_paramgen_curve:prime256v1 -nodes -keyout " +
      name + ".key -out " + name + ".pem -days 2 -subj '/CN=" + name +
      "' -addext basicConstraints=critical,CA:TRUE -addext "
      "keyUsage=critical,keyCertSign,cRLSign");
}

// Certificates are made once for the suite, since each takes several runs of openssl, and are
// shared by the tests, so a test must not change them. Sockets belong to the single test and are
// closed after it.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the six X in place, so this has to be a writable array and not a pointer to
    // a literal.
    char name[] = "/tmp/kx-tls-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    g_dir = name;
    // The order matters: && works from left to right, and the certificates are signed with the
    // files of "ca", which must exist by then. "otherca" signs nothing; it is there for a client
    // that trusts the wrong authority.
    ASSERT_TRUE(make_ca("ca") && make_ca("otherca") &&
                issue("server", "DNS:localhost,IP:127.0.0.1", "ca") &&
                issue("wronghost", "DNS:other.example.org", "ca") &&
                issue_dated("expired", "200101000000Z", "200102000000Z") &&
                issue_dated("notyet", "450101000000Z", "450102000000Z"))
        << "openssl failed; see " << g_dir << "/openssl.log";
  }
  static void TearDownTestSuite() {
    std::string command = "rm -rf '" + g_dir + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  static std::string file(const std::string& name) {
    return g_dir + "/" + name;
  }

  // The fixture owns the descriptors, not the streams: destroying a TlsStream leaves its socket
  // open, which the broken peer test relies on. Closing here comes after the test's own streams
  // are gone.
  void TearDown() override {
    for (int fd : fds_) close(fd);
  }

  // A connected loopback TCP pair: [0] the client's end, [1] the server's.
  std::pair<int, int> tcp_pair() {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(listener, 0);
    // The port stays 0, so the kernel picks a free one and tests running side by side do not
    // collide. getsockname below reads back which one it was.
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    EXPECT_EQ(
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Needs no second thread: the kernel completes the connection into the listener's queue, and
    // accept picks it up afterwards.
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), size), 0);
    int server = accept(listener, nullptr, nullptr);
    EXPECT_GE(server, 0);
    // The listener has done its work; the accepted connection does not depend on it.
    close(listener);
    fds_.push_back(client);
    fds_.push_back(server);
    return {client, server};
  }

  // name is the common stem of the .pem and .key files in g_dir. On failure the test is marked as
  // failed and the returned pointer may be null.
  std::unique_ptr<TlsContext> server_context(const char* name = "server") {
    std::unique_ptr<TlsContext> ctx;
    Status st = TlsContext::server(file(std::string(name) + ".pem"),
                                   file(std::string(name) + ".key"), &ctx);
    EXPECT_TRUE(st.ok()) << st.text();
    return ctx;
  }
  // ca names the one authority this client trusts, so "otherca" gives a client that must turn the
  // server down.
  std::unique_ptr<TlsContext> client_context(const char* ca = "ca") {
    std::unique_ptr<TlsContext> ctx;
    Status st = TlsContext::client(file(std::string(ca) + ".pem"), &ctx);
    EXPECT_TRUE(st.ok()) << st.text();
    return ctx;
  }

  // A verified session over a pair from tcp_pair(): *client and *server
  // its two ends.
  ::testing::AssertionResult session(int client_fd, int server_fd,
                                     std::unique_ptr<TlsStream>* client,
                                     std::unique_ptr<TlsStream>* server) {
    // Both contexts end with this function, while the callers go on using the streams. A stream
    // must therefore not depend on its TlsContext object once the handshake is done.
    auto server_ctx = server_context();
    auto client_ctx = client_context();
    // A handshake takes several messages in both directions, and both calls block until it is
    // over. On a single thread the first would wait for a peer that has not started.
    auto accepted = std::async(std::launch::async, [&, fd = server_fd] {
      std::unique_ptr<TlsStream> s;
      Status st = TlsStream::accept(*server_ctx, fd, "client", 5000, &s);
      EXPECT_TRUE(st.ok()) << st.text();
      return s;
    });
    Status st =
        TlsStream::connect(*client_ctx, client_fd, "localhost", 5000, client);
    *server = accepted.get();
    // Looked at after the other thread has been waited for, so a failed connect does not leave a
    // handshake running on a descriptor the fixture is about to close.
    if (!st.ok()) return ::testing::AssertionFailure() << st.text();
    if (!*server) return ::testing::AssertionFailure() << "no server end";
    return ::testing::AssertionSuccess();
  }

  std::vector<int> fds_;
};

TEST_F(TlsTest, VerifiedSessionCarriesDataBothWays) {
  auto server_ctx = server_context();
  auto client_ctx = client_context();
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1"}) {
    auto [client_fd, server_fd] = tcp_pair();
    // 1 MiB is far more than the 16 KiB one TLS record can carry, so the reads and writes have to
    // put many records together.
    const std::string payload(1 << 20, 'x');
    // The descriptor is copied into the lambda under a new name because server_fd is a structured
    // binding, which C++17 does not let a lambda capture directly. The result travels as text,
    // "ok" or the first error, and is checked on the main thread.
    auto served = std::async(std::launch::async, [&, fd = server_fd] {
      std::unique_ptr<TlsStream> s;
      Status st = TlsStream::accept(*server_ctx, fd, "client", 5000, &s);
      if (!st.ok()) return st.text();
      std::string in(payload.size(), '\0');
      st = s->read_exact(in.data(), in.size(), 5000);
      if (!st.ok()) return st.text();
      if (in != payload) return std::string("payload differs");
      scram::ChannelBinding b;
      st = s->channel_binding(&b);
      if (!st.ok()) return st.text();
      // Sends the server's own view of the binding through the session, so that the client can
      // compare it with the one it works out for itself.
      st = s->write_all(b.data.data(), b.data.size(), 5000);
      if (!st.ok()) return st.text();
      s->close_notify(1000);
      return std::string("ok");
    });
    std::unique_ptr<TlsStream> c;
    Status st = TlsStream::connect(*client_ctx, client_fd, host, 5000, &c);
    ASSERT_TRUE(st.ok()) << host << ": " << st.text();
    EXPECT_EQ(c->protocol(), "TLSv1.3");
    ASSERT_TRUE(c->write_all(payload.data(), payload.size(), 5000).ok());
    scram::ChannelBinding mine;
    ASSERT_TRUE(c->channel_binding(&mine).ok());
    EXPECT_EQ(mine.type, "tls-exporter");
    EXPECT_EQ(mine.data.size(), 32u);
    std::string theirs(32, '\0');
    ASSERT_TRUE(c->read_exact(theirs.data(), theirs.size(), 5000).ok());
    EXPECT_EQ(theirs, mine.data);  // both ends of one session agree
    // Starts as 1 so that the 0 expected below must have been written by read_some.
    size_t got = 1;
    char byte;
    st = c->read_some(&byte, 1, &got, 5000);
    // An orderly close is success with no bytes. A connection that just breaks off is an error, as
    // the broken peer test checks.
    EXPECT_TRUE(st.ok()) << st.text();
    EXPECT_EQ(got, 0u);  // the server's close_notify
    EXPECT_EQ(served.get(), "ok") << host;
  }
}

// recv_now takes what has come inside the session and never waits, even
// on a stream whose receive timeout is none: nothing yet is EAGAIN, a
// record is its bytes, and the peer's close_notify is 0.
TEST_F(TlsTest, RecvNowTakesWhatHasComeWithoutWaiting) {
  // c is the sending end here and s the one under test.
  auto [client_fd, server_fd] = tcp_pair();
  std::unique_ptr<TlsStream> c, s;
  ASSERT_TRUE(session(client_fd, server_fd, &c, &s));
  s->set_receive_timeout(0);  // none: a recv would wait for ever
  char in[16];
  // Cleared first, so that EAGAIN can only come from the call that follows.
  errno = 0;
  EXPECT_EQ(s->recv_now(in, sizeof in), -1);
  EXPECT_EQ(errno, EAGAIN);
  // What comes next: a record, then the close. Each is waited for by poll
  // here, the way the caller of recv_now learns the socket is readable.
  auto next = [&]() {
    // Loops because a readable socket need not mean data: part of a record, or a record that
    // belongs to TLS itself, makes poll return and still leaves recv_now with EAGAIN.
    for (;;) {
      pollfd p{s->fd(), POLLIN, 0};
      // A value of its own for "nothing came in 5 seconds", to tell that apart from the -1 of
      // recv_now in a failed check.
      if (poll(&p, 1, 5000) != 1) return ssize_t{-2};
      ssize_t n = s->recv_now(in, sizeof in);
      if (n >= 0 || errno != EAGAIN) return n;
    }
  };
  ASSERT_TRUE(c->write_all("ab", 2, 5000).ok());
  // The 16-byte buffer holds the whole record, so nothing is left inside the session where poll on
  // the socket could not see it.
  ASSERT_EQ(next(), 2);
  EXPECT_EQ(std::string(in, 2), "ab");
  c->close_notify(1000);
  EXPECT_EQ(next(), 0);
}

// A frame sent only when the socket has room: with the peer reading
// nothing and the socket full, nothing is sent and nothing waits; once the
// peer has read, the frame goes whole, after everything sent before it.
TEST_F(TlsTest, AFrameSentIfThereIsRoomNeverWaitsOnAPeerThatDoesNotRead) {
  auto [client_fd, server_fd] = tcp_pair();
  // Small buffers, fixed (no growing), so that they fill soon.
  const int small = 4096;
  // Both buffers count: what s sends is held first in the server's send buffer and then in the
  // client's receive buffer, and the socket is full when neither has space.
  setsockopt(client_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  setsockopt(server_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::unique_ptr<TlsStream> c, s;
  ASSERT_TRUE(session(client_fd, server_fd, &c, &s));

  // Whole records for as long as the socket says it has room.
  const std::string block(1024, 'b');
  size_t written = 0;
  // The bound keeps the test from running on if the socket never fills; the check after the loop
  // then reports it.
  for (int i = 0; i < 100000; ++i) {
    pollfd p{server_fd, POLLOUT, 0};
    // A timeout of 0 just asks: poll returns 0 when there is no room at this moment, which is the
    // state the test is after.
    if (poll(&p, 1, 0) == 0) break;
    ASSERT_TRUE(s->write_all(block.data(), block.size(), 5000).ok());
    // Counts what was sent, so that the client can later read just that much and find the frame
    // directly behind it.
    written += block.size();
  }
  pollfd full{server_fd, POLLOUT, 0};
  ASSERT_EQ(poll(&full, 1, 0), 0) << "the socket never filled";

  const std::string frame = wire::encode_empty(wire::Opcode::heartbeat, 0);
  const auto start = Clock::now();
  // 5000 is the time allowed for sending once there is room. The check below shows that it is not
  // spent waiting for room.
  EXPECT_EQ(wire::send_frame_if_room(*s, frame, 5000),
            wire::RoomToSend::no_room);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));

  std::string in(written, '\0');
  // Reading empties the buffers and so makes room. The content check also shows that the refused
  // frame left no bytes behind.
  ASSERT_TRUE(c->read_exact(in.data(), in.size(), 5000).ok());
  EXPECT_EQ(in, std::string(written, 'b'));
  pollfd room{server_fd, POLLOUT, 0};
  // Room does not come back at the instant of the read, since the peer's kernel first has to
  // report the space, so the test waits for it.
  ASSERT_EQ(poll(&room, 1, 5000), 1);
  EXPECT_EQ(wire::send_frame_if_room(*s, frame, 5000), wire::RoomToSend::sent);
  std::string got(frame.size(), '\0');
  ASSERT_TRUE(c->read_exact(got.data(), got.size(), 5000).ok());
  EXPECT_EQ(got, frame);
}

TEST_F(TlsTest, ClientRefusesServersItCannotTrust) {
  struct Case {
    // The stem of the server's files. Each case has one fault: the name, the authority or the
    // dates.
    const char* server_cert;
    const char* ca;
    // The name the certificate is checked against. It is never looked up, as the socket is already
    // connected, so names that do not exist, like qm1.localhost, can be used.
    const char* host;
    const char* error;
  } cases[] = {
      {"wronghost", "ca", "localhost",
       "TLS handshake with localhost failed: certificate verify failed: "
       "hostname mismatch (the certificate is not for localhost)"},
      {"server", "ca", "qm1.localhost",
       "TLS handshake with qm1.localhost failed: certificate verify failed: "
       "hostname mismatch (the certificate is not for qm1.localhost)"},
      {"server", "ca", "127.0.0.2",
       "TLS handshake with 127.0.0.2 failed: certificate verify failed: IP "
       "address mismatch (the certificate is not for 127.0.0.2)"},
      {"server", "otherca", "localhost",
       "TLS handshake with localhost failed: certificate verify failed: "
       "unable to get local issuer certificate (not issued by a CA of the CA "
       "file)"},
      {"expired", "ca", "localhost",
       "TLS handshake with localhost failed: certificate verify failed: "
       "certificate has expired (the certificate of localhost expired on "
       "2020-01-02 00:00:00 UTC)"},
      {"notyet", "ca", "localhost",
       "TLS handshake with localhost failed: certificate verify failed: "
       "certificate is not yet valid (the certificate of localhost is not "
       "valid before 2045-01-01 00:00:00 UTC)"},
  };
  for (const Case& c : cases) {
    auto server_ctx = server_context(c.server_cert);
    auto client_ctx = client_context(c.ca);
    auto [client_fd, server_fd] = tcp_pair();
    auto served = std::async(std::launch::async, [&, fd = server_fd] {
      std::unique_ptr<TlsStream> s;
      return TlsStream::accept(*server_ctx, fd, "client", 5000, &s);
    });
    auto start = Clock::now();
    std::unique_ptr<TlsStream> stream;
    Status st =
        TlsStream::connect(*client_ctx, client_fd, c.host, 5000, &stream);
    // The two sides report differently: the client did not reach a queue manager it can use, while
    // the server just sees a peer that broke off.
    EXPECT_EQ(st.reason(), KXRC_Q_MGR_NOT_AVAILABLE) << c.host;
    EXPECT_EQ(st.text(), c.error);
    // No stream may come out of a failed check, or a caller could go on and send over it.
    EXPECT_EQ(stream, nullptr);
    Status server_st = served.get();
    EXPECT_EQ(server_st.reason(), KXRC_CONNECTION_BROKEN);
    // Well under the 5000 ms both sides were given, so the failure was passed on to the server and
    // did not end in its timeout.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  }
}

TEST_F(TlsTest, PlaintextAgainstTlsFailsAtOnceBothWays) {
  auto server_ctx = server_context();
  auto client_ctx = client_context();
  {
    // A plaintext client at a TLS listener: its first frame is not TLS.
    auto [client_fd, server_fd] = tcp_pair();
    // The zero bytes at the front are part of the frame, so its size is taken with sizeof, where
    // strlen would give 0. A TLS record would start with a content type, 22 for a handshake, and
    // not with 0.
    const char frame[] = "\0\0\0\x20KXCONN QM1 plaintext frame.......";
    // Written before accept is called: the bytes wait in the socket's buffer, so this case needs
    // no second thread.
    ASSERT_GT(write(client_fd, frame, sizeof frame), 0);
    auto start = Clock::now();
    std::unique_ptr<TlsStream> s;
    // The peer's name is just text for the messages, here an address with a port, and must come
    // back in the error.
    Status st =
        TlsStream::accept(*server_ctx, server_fd, "127.0.0.1:5", 5000, &s);
    EXPECT_EQ(st.reason(), KXRC_CONNECTION_BROKEN);
    EXPECT_NE(st.text().find("TLS handshake with 127.0.0.1:5 failed: the "
                             "peer does not speak TLS"),
              std::string::npos)
        << st.text();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  }
  {
    // A TLS client at a plaintext listener that drops what it cannot read.
    auto [client_fd, server_fd] = tcp_pair();
    // Shuts the connection down instead of closing the descriptor, since the fixture closes it
    // later and the number could have been given to another file by then.
    std::thread plain([fd = server_fd] {
      char buffer[64];
      EXPECT_GT(read(fd, buffer, sizeof buffer), 0);
      shutdown(fd, SHUT_RDWR);
    });
    std::unique_ptr<TlsStream> c;
    Status st =
        TlsStream::connect(*client_ctx, client_fd, "localhost", 5000, &c);
    plain.join();
    EXPECT_EQ(st.reason(), KXRC_Q_MGR_NOT_AVAILABLE);
    EXPECT_NE(st.text().find("TLS handshake with localhost failed: "),
              std::string::npos)
        << st.text();
    EXPECT_NE(st.text().find("(is the peer speaking TLS?)"), std::string::npos)
        << st.text();
  }
  {
    // One that reads and never answers: the timeout ends it.
    auto [client_fd, server_fd] = tcp_pair();
    (void)server_fd;
    auto start = Clock::now();
    std::unique_ptr<TlsStream> c;
    // The server's end stays open and silent; data sent to it is taken by the kernel, so the
    // client sees no error and has just its own 300 ms to go by.
    Status st =
        TlsStream::connect(*client_ctx, client_fd, "localhost", 300, &c);
    EXPECT_EQ(st.text(), "TLS handshake with localhost timed out after 300 ms");
    // Checked from both sides: not given up early, and not much later than asked.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  }
}

// A client of OpenSSL's own, limited to one protocol version, blocking.
Status raw_client(int fd, int version, const std::string& ca) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_security_level(ctx, 0);  // so that it offers TLS 1.0/1.1
  // Minimum and maximum set to the same value leave one version to offer, so the server can take
  // that one or refuse.
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  int r = SSL_connect(ssl);
  // Read before ssl is freed, and copied into a string so that it can go into the status below.
  std::string version_text = SSL_get_version(ssl);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  // SSL_connect returns 1 for a completed handshake; 0 and negative values are both failures.
  return r == 1 ? Status()
                : Status::error(KXRC_CONNECTION_BROKEN, version_text);
}

// Pairs the server with a client of each version in turn. TLS 1.0 and 1.1 must fail with a text
// that names the cause, and 1.2 and 1.3 must succeed.
TEST_F(TlsTest, ServerTakesTls12AndNothingOlder) {
  auto server_ctx = server_context();
  struct Case {
    int version;
    bool ok;
  } cases[] = {
      {TLS1_VERSION, false},
      {TLS1_1_VERSION, false},
      {TLS1_2_VERSION, true},
      {TLS1_3_VERSION, true},
  };
  for (const Case& c : cases) {
    auto [client_fd, server_fd] = tcp_pair();
    // The client runs on the other thread, its arguments copied into the call, while the side
    // under test stays here.
    auto client = std::async(std::launch::async, raw_client, client_fd,
                             c.version, file("ca.pem"));
    std::unique_ptr<TlsStream> s;
    Status st = TlsStream::accept(*server_ctx, server_fd, "old", 5000, &s);
    EXPECT_EQ(st.ok(), c.ok) << c.version << ": " << st.text();
    if (!c.ok) {
      EXPECT_NE(st.text().find("no TLS version both accept"), std::string::npos)
          << st.text();
    } else {
      // Channel binding has to work under TLS 1.2 as well, or logins that require it would fail
      // for those clients.
      scram::ChannelBinding b;
      EXPECT_TRUE(s->channel_binding(&b).ok());
    }
    // The client must agree with the server about the outcome; a refusal has to reach it as a
    // failed handshake.
    EXPECT_EQ(client.get().ok(), c.ok) << c.version;
  }
}

TEST_F(TlsTest, ABrokenPeerIsAnErrorNeverASignal) {
  auto server_ctx = server_context();
  auto client_ctx = client_context();
  // One round for reading and one for writing, each on a new connection, because a stream that has
  // failed cannot serve for the second check.
  for (bool read_first : {true, false}) {
    auto [client_fd, server_fd] = tcp_pair();
    auto served = std::async(std::launch::async, [&, fd = server_fd] {
      std::unique_ptr<TlsStream> s;
      Status st = TlsStream::accept(*server_ctx, fd, "client", 5000, &s);
      EXPECT_TRUE(st.ok()) << st.text();
      return s;
    });
    std::unique_ptr<TlsStream> c;
    ASSERT_TRUE(
        TlsStream::connect(*client_ctx, client_fd, "localhost", 5000, &c).ok());
    std::unique_ptr<TlsStream> s = served.get();
    ASSERT_NE(s, nullptr);
    // The client goes away without close_notify.
    c.reset();
    // Works after the reset above because the stream leaves its descriptor open. Ending both
    // directions makes the kernel answer later data with a reset.
    ASSERT_EQ(shutdown(client_fd, SHUT_RDWR), 0);
    char byte;
    if (read_first) {
      size_t got = 0;
      Status st = s->read_some(&byte, 1, &got, 2000);
      // The end of the connection without close_notify is an error and not an end of data: the
      // stream cannot know whether more was to come.
      EXPECT_EQ(st.reason(), KXRC_CONNECTION_BROKEN);
      EXPECT_EQ(st.text().rfind("TLS read from client failed: ", 0), 0u)
          << st.text();
      // The failure lasts: a later read fails too and does not wait for data that cannot come.
      EXPECT_FALSE(s->read_exact(&byte, 1, 100).ok());
    } else {
      // Writing to it fails with a status once the peer's reset arrives;
      // SIGPIPE would have ended the test.
      const std::string block(65536, 'y');
      // The first writes may succeed, because the kernel takes the bytes before the peer's reset
      // has come back. So the loop goes on, with 64 tries of 64 KiB and a short pause after each
      // success, until a write fails.
      Status st;
      for (int i = 0; i < 64 && st.ok(); ++i) {
        st = s->write_all(block.data(), block.size(), 2000);
        if (st.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_EQ(st.reason(), KXRC_CONNECTION_BROKEN);
      EXPECT_EQ(st.text().rfind("TLS write to client failed: ", 0), 0u)
          << st.text();
    }
  }
}

// One SCRAM message on a stream: two bytes of length, then the text.
Status send_message(TlsStream* s, const std::string& text) {
  std::string frame(2, '\0');
  // High byte first: a text of 300 bytes is sent with the length bytes 1 and 44, as 300 = 1 * 256
  // + 44. The length has to fit in 16 bits, so 65535 is the most that can be sent.
  frame[0] = static_cast<char>(text.size() >> 8);
  frame[1] = static_cast<char>(text.size() & 0xFF);
  frame += text;
  return s->write_all(frame.data(), frame.size(), 5000);
}

Status receive_message(TlsStream* s, std::string* text) {
  // Unsigned, so that a length byte of 128 or more is not taken as negative when the two are
  // joined.
  unsigned char size[2];
  Status st = s->read_exact(size, 2, 5000);
  if (!st.ok()) return st;
  // The string is given its full size first, because read_exact fills memory that is already
  // there.
  text->assign(static_cast<size_t>(size[0] << 8 | size[1]), '\0');
  return s->read_exact(text->data(), text->size(), 5000);
}

// The server's side of a login on `s`, bound to its own session.
Status serve_login(TlsStream* s) {
  static const Secret key(std::string(scram::kMinUnknownUserKeySize, 'k'));
  scram::Verifier alice;
  Status st = scram::derive_verifier(Secret("pencil"), "saltsaltsalt",
                                     scram::kMinIterations, &alice);
  if (!st.ok()) return st;
  scram::ServerSettings settings;
  // Refers to alice and does not copy it. That holds because alice is declared before the server
  // and so outlives it.
  settings.lookup = [&alice](const std::string& user, scram::Verifier* out) {
    if (user != "alice") return scram::Lookup::unknown;
    *out = alice;
    return scram::Lookup::found;
  };
  settings.unknown_user_key = &key;
  settings.unknown_user_iterations = scram::kMinIterations;
  // A client that does not bind is refused, so a successful login here shows that the binding was
  // really used.
  settings.require_binding = true;
  // Taken from the session the messages travel over, and before the settings are moved into the
  // server; each end works it out for itself and sends it to no one.
  st = s->channel_binding(&settings.binding);
  if (!st.ok()) return st;
  scram::Server server(std::move(settings));
  std::string in, out;
  if (!(st = receive_message(s, &in)).ok()) return st;
  Status login = server.first_message(in, &out);
  if (!(st = send_message(s, out)).ok() || !login.ok()) return login;
  if (!(st = receive_message(s, &in)).ok()) return st;
  // st tells how the transport went and login what SCRAM decided. The answer is sent before the
  // decision is returned, since on a refusal out holds the "e=" message the client is waiting for.
  login = server.final_message(in, &out);
  if (!(st = send_message(s, out)).ok()) return st;
  return login;
}

// The client's side, bound to its session; the last status it reached.
Status login(TlsStream* s) {
  Secret password("pencil");
  scram::ClientSettings settings;
  settings.user = "alice";
  settings.password = &password;
  settings.min_iterations = scram::kMinIterations;  // as the server's
  // The binding comes from the client's own session. If something ends TLS in between, this
  // differs from what the server has, and the login fails.
  Status st = s->channel_binding(&settings.binding);
  if (!st.ok()) return st;
  scram::Client client(std::move(settings));
  std::string in, out;
  // The steps alternate strictly, send and then receive, twice, as serve_login does the other way
  // round. A step left out on one side would leave the other waiting until its 5000 ms are over.
  if (!(st = client.first_message(&out)).ok()) return st;
  if (!(st = send_message(s, out)).ok()) return st;
  if (!(st = receive_message(s, &in)).ok()) return st;
  if (!(st = client.final_message(in, &out)).ok()) return st;
  if (!(st = send_message(s, out)).ok()) return st;
  if (!(st = receive_message(s, &in)).ok()) return st;
  // Decides the login for the client: a good "v=" is success, and an "e=" message or a wrong
  // signature gives the error.
  return client.verify_server(in);
}

TEST_F(TlsTest, ScramBindsTheLoginToTheTlsSession) {
  auto server_ctx = server_context();
  auto client_ctx = client_context();
  {
    auto [client_fd, server_fd] = tcp_pair();
    auto served = std::async(std::launch::async, [&, fd = server_fd] {
      std::unique_ptr<TlsStream> s;
      Status st = TlsStream::accept(*server_ctx, fd, "client", 5000, &s);
      return st.ok() ? serve_login(s.get()) : st;
    });
    std::unique_ptr<TlsStream> c;
    ASSERT_TRUE(
        TlsStream::connect(*client_ctx, client_fd, "localhost", 5000, &c).ok());
    Status st = login(c.get());
    EXPECT_TRUE(st.ok()) << st.text();
    Status server_st = served.get();
    EXPECT_TRUE(server_st.ok()) << server_st.text();
  }
  {
    // A relay holding a certificate the client trusts ends the client's
    // TLS session and opens its own to the server, passing the login
    // through: the two sessions' bindings differ, so the server refuses.
    auto [client_fd, relay_in] = tcp_pair();
    // Two separate connections: client to relay, and relay to server. Each gets a TLS session of
    // its own.
    auto [relay_out, server_fd] = tcp_pair();
    auto served = std::async(std::launch::async, [&, fd = server_fd] {
      std::unique_ptr<TlsStream> s;
      Status st = TlsStream::accept(*server_ctx, fd, "relay", 5000, &s);
      return st.ok() ? serve_login(s.get()) : st;
    });
    auto relayed = std::async(std::launch::async, [&, in_fd = relay_in,
                                                   out_fd = relay_out] {
      std::unique_ptr<TlsStream> in, out;
      // Uses the server's own context, so the client's certificate check passes. TLS alone would
      // not notice the relay, and the binding has to.
      Status st = TlsStream::accept(*server_ctx, in_fd, "client", 5000, &in);
      if (st.ok()) {
        st = TlsStream::connect(*client_ctx, out_fd, "localhost", 5000, &out);
      }
      std::string message;
      // Two rounds carry the four messages of a login: each takes one from the client to the
      // server and brings the answer back. The second answer is the server's refusal, which the
      // relay passes on like any other message.
      for (int i = 0; i < 2 && st.ok(); ++i) {
        if ((st = receive_message(in.get(), &message)).ok() &&
            (st = send_message(out.get(), message)).ok() &&
            (st = receive_message(out.get(), &message)).ok()) {
          st = send_message(in.get(), message);
        }
      }
      return st;
    });
    std::unique_ptr<TlsStream> c;
    ASSERT_TRUE(
        TlsStream::connect(*client_ctx, client_fd, "localhost", 5000, &c).ok());
    // The password is right and both TLS sessions are good, so the binding is the one thing left
    // that can fail.
    Status st = login(c.get());
    EXPECT_EQ(st.reason(), KXRC_NOT_AUTHORIZED) << st.text();
    EXPECT_NE(st.text().find("channel-bindings-dont-match"), std::string::npos)
        << st.text();
    Status server_st = served.get();
    EXPECT_EQ(server_st.text(),
              "SCRAM client-final: channel binding does not match");
    // The relay delivered all that it received, so the refusal was not caused by a lost message.
    EXPECT_TRUE(relayed.get().ok());
  }
}

// Reads the certificate file without a connection, so that a server can be warned of a bad date
// before a client trips over it.
TEST_F(TlsTest, CertificateDatesAreCheckedAheadOfTheClients) {
  struct Case {
    const char* cert;
    std::string text;  // "" when it is valid now
  } cases[] = {
      {"server.pem", ""},
      {"expired.pem", "expired on 2020-01-02 00:00:00 UTC"},
      {"notyet.pem", "is not valid before 2045-01-01 00:00:00 UTC"},
      {"absent.pem", "cannot be read: "},
  };
  for (const Case& c : cases) {
    Status st = check_certificate_dates(file(c.cert));
    if (c.text.empty()) {
      EXPECT_TRUE(st.ok()) << st.text();
      continue;
    }
    // Compared as a prefix, since after "cannot be read: " comes a reason that is not the test's
    // to fix.
    EXPECT_EQ(
        st.text().rfind("the certificate in " + file(c.cert) + " " + c.text, 0),
        0u)
        << st.text();
  }
}

TEST_F(TlsTest, ContextErrorsNameTheFile) {
  struct Case {
    std::string cert, key;
    // @ stands for g_dir, whose name is not known until the test runs; expand() puts it in.
    // server.key used as a certificate covers a file that can be read but holds no certificate.
    const char* text;
  } cases[] = {
      {file("absent.pem"), file("server.key"),
       "TLS: certificate file @/absent.pem cannot be used: "},
      {file("server.pem"), file("absent.key"),
       "TLS: private key file @/absent.key cannot be used (PEM, not "
       "encrypted): "},
      {file("server.pem"), file("wronghost.key"),
       "TLS: private key file @/wronghost.key does not belong to the "
       "certificate in @/server.pem: "},
      {file("server.key"), file("server.key"),
       "TLS: certificate file @/server.key cannot be used: "},
  };
  auto expand = [](std::string text) {
    // Replaces until no @ is left. This ends because the directory name has no @ in it: mkdtemp
    // fills the X with letters and digits.
    for (size_t at; (at = text.find('@')) != std::string::npos;) {
      text.replace(at, 1, g_dir);
    }
    return text;
  };
  for (const Case& c : cases) {
    std::unique_ptr<TlsContext> ctx;
    Status st = TlsContext::server(c.cert, c.key, &ctx);
    EXPECT_EQ(st.reason(), KXRC_UNEXPECTED_ERROR);
    // Just the start is compared, as the rest of the text is the reason that came from below.
    EXPECT_EQ(st.text().rfind(expand(c.text), 0), 0u) << st.text();
    EXPECT_EQ(ctx, nullptr);
  }
  // The same two faults for the client's CA file: one that is absent, and one that is there but
  // holds a key where certificates are wanted.
  for (const char* ca : {"absent.pem", "server.key"}) {
    std::unique_ptr<TlsContext> ctx;
    Status st = TlsContext::client(file(ca), &ctx);
    EXPECT_EQ(st.text().rfind("TLS: CA file " + file(ca) +
                                  " cannot be used (PEM certificates): ",
                              0),
              0u)
        << st.text();
    EXPECT_EQ(ctx, nullptr);
  }
}

// The private key is used only from a file no one else may use; the modes
// are set on a copy of the server's key. The test runs as root, the owner
// of the copies, so group read is refused too: only a key root owns and
// shares with a group may be 0640 for another user.
TEST_F(TlsTest, PrivateKeyFileMustBeClosedToOthers) {
  // A copy, because the other tests share server.key and would fail if its mode were changed here.
  ASSERT_TRUE(run("cp server.key copied.key"));
  struct Case {
    mode_t mode;
    const char* refusal;  // nullptr: the key is taken
  } cases[] = {
      {0600, nullptr},
      {0400, nullptr},
      {0644, "has mode 0644: group or others may use it; make it 0600"},
      {0640, "has mode 0640: group or others may use it; make it 0600"},
      {0604, "has mode 0604: group or others may use it; make it 0600"},
  };
  for (const Case& c : cases) {
    // The owner can still read the file under each of these modes, so a refusal comes from the
    // check of the mode and not from a failure to open it.
    ASSERT_EQ(chmod(file("copied.key").c_str(), c.mode), 0);
    std::unique_ptr<TlsContext> ctx;
    Status st =
        TlsContext::server(file("server.pem"), file("copied.key"), &ctx);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(st.ok()) << st.text();
      EXPECT_NE(ctx, nullptr);
      continue;
    }
    EXPECT_EQ(st.text(),
              "TLS: private key file " + file("copied.key") + " " + c.refusal);
    EXPECT_EQ(ctx, nullptr);
  }
  std::unique_ptr<TlsContext> ctx;
  // A directory in place of the key file: it exists, but it must be refused for its type, with a
  // message of its own.
  Status st = TlsContext::server(file("server.pem"), g_dir, &ctx);
  EXPECT_EQ(st.text(),
            "TLS: private key file " + g_dir + " is not a regular file");
}

}  // namespace
}  // namespace kx::security
