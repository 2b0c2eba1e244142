// The queue manager's listeners and connections: a Unix-domain socket for
// the server bindings and a TCP listener for clients, one thread per
// connection, and a watcher that notices a peer that goes away while its
// connection waits in a get, and sends the heartbeats.
//
// Heartbeats (wire version 3, docs/kx-interface.md): on a connection whose
// CONN was of version 3, the watcher sends one every interval while a get
// waits, and ends the connection (the get with it) when the library has
// answered none for two intervals; on an idle connection it sends one
// after an interval of silence, and the next only once the library has
// been heard from again, so at most one waits for a library that is not
// calling. Over TCP that one is data the peer's host must acknowledge, so
// a vanished host is noticed within KX_DEAD_PEER_TIMEOUT even when idle.
// While a get waits the watcher also reads the answers, through the
// connection's own reader and stream (inside the TLS session, over TLS),
// so however long the wait they never fill the socket; it stops at any
// other frame, which stays for the connection's thread.
//
// What a peer can hold is bounded (Limits, from the queue manager's
// environment; docs/reliability.md): connections in all and per peer (its
// uid on the bindings and on loopback TCP, else its address), TCP
// connections that have not logged in yet (in all, for peers not known to
// have logged in, and per peer), the time to
// complete its connect, the size of a frame before it has, and the time a frame
// may sit half sent. The owner's own bindings connections are never refused, so
// it can always administer its queue manager. Refusals and drops are logged at
// most once per peer and kind in each kLogIntervalSeconds.
//
// The code is in a file per job: server.cpp (the server's life and each
// connection's loop), server_listeners.cpp, server_pool.cpp (the threads),
// server_heartbeats.cpp (the watcher), server_admission.cpp (the limits'
// counts and the refusals' log), server_limits.cpp (Limits),
// server_auth.cpp (logins), server_rights.cpp (the rights a connection
// holds) and dispatch.cpp (a handler per message).
//
// Thread-safety: start, shutdown and the wait functions are called by the
// queue manager's main thread; everything else runs on the server's threads.
// The shared state is marked with the lock that guards it (common/locks.h);
// the order of these locks among the queue manager's is in core.h.
#ifndef KX_QMGR_SERVER_H
#define KX_QMGR_SERVER_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "authenticator.h"
#include "bindings.h"
#include "common/locks.h"
#include "common/settings.h"
#include "core.h"
#include "frame_memory.h"
#include "wire/wire.h"

namespace kx::security {
class TlsContext;
}

namespace kx::qmgr {

// Whose rights a connection holds: the user it authenticated as over TCP,
// or the bindings peer whose role the users table grants; no user for the
// owner, and before it is decided.
struct HeldRights {
  std::string user;
  security::Role role = security::Role::app;
  bool by_password = false;  // TCP: held while `verifier` is the user's
  security::scram::Verifier verifier;
  security::PrincipalRef principal;  // once its CONN decided it
  // They ended: the connection is being cut off, and a principal it is
  // given later is revoked at once.
  bool ended = false;
};

class Server {
 public:
  // Bounds on what peers may hold; every field has its environment variable.
  // The defaults are the settings' (settings::Bounds), in the server's
  // units.
  struct Limits {
    static constexpr settings::Bounds kDefaults{};
    // KX_MAX_CONNECTIONS, KX_MAX_CONNECTIONS_PER_PEER
    size_t max_connections = kDefaults.max_connections;
    size_t max_per_peer = kDefaults.max_connections_per_peer;
    // KX_HANDSHAKE_TIMEOUT, KX_FRAME_STALL_TIMEOUT, KX_DEAD_PEER_TIMEOUT
    // (seconds)
    int64_t handshake_ms = kDefaults.handshake_timeout_ms;
    int64_t stall_ms = kDefaults.frame_stall_timeout_ms;
    int64_t dead_peer_ms = kDefaults.dead_peer_timeout_ms;
    // heartbeat_interval of qmgr.conf
    int64_t heartbeat_ms = int64_t{kDefaults.heartbeat_interval} * 1000;
    // KX_MAX_FRAME_MEMORY (MiB)
    size_t frame_memory = size_t(kDefaults.max_frame_memory_mib) << 20;
    size_t max_payload_before_connect = 4096;
    // How long a connection's next frame is looked for before its thread
    // sleeps for it, in microseconds (wire/spin.h; 0: never).
    int spin_us = wire::kDefaultSpinMicros;  // KX_SPIN_US
    // KX_MAX_HANDLES, KX_MAX_DYNAMIC_QUEUES; given to the core.
    Core::Quotas quotas;
    // TCP connections that have not logged in yet: in all, from peers not
    // known to have logged in within a day, and per peer (the owner's own
    // loopback connections are not counted). At most half of
    // max_connections, and the per-peer one at most the total, so that
    // strangers can never hold every connection.
    // KX_MAX_UNAUTHENTICATED, KX_MAX_UNAUTHENTICATED_PER_PEER
    size_t max_unauthenticated = kDefaults.max_unauthenticated;
    size_t max_unauthenticated_per_peer =
        kDefaults.max_unauthenticated_per_peer;
    // The defaults, with what the environment sets instead; a value that
    // is not a positive number leaves its default.
    static Limits from_environment();
    // `limits` held within what this process can serve: at least 1 ms for
    // each bound, at least a second for a dead peer, and connections below
    // its descriptor limit.
    static Limits fitted(Limits limits);
  };
  static constexpr int kLogIntervalSeconds = 60;

  // Reads its Limits from the environment.
  explicit Server(Core& core);
  Server(Core& core, const Limits& limits);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Who may use the bindings (bindings.h); before listen_unix.
  void set_bindings_policy(BindingsPolicy policy) {
    bindings_ = std::move(policy);
  }
  // Listens on the Unix-domain socket at `path` (mode 0600, or 0660 with
  // the policy's group).
  Status listen_unix(const std::string& path);
  // Listens on host:port (port 0 picks a free one); *bound_port receives
  // the port.
  Status listen_tcp(const std::string& host, int port, int* bound_port);
  // Puts TLS under every connection the TCP listener accepts: the
  // server's handshake with `context` comes first, within the time the
  // peer has to complete its connect (Limits::handshake_ms), and frames
  // then travel inside the session. A peer that fails it is disconnected
  // and logged. Call before start.
  void use_tls(std::shared_ptr<const security::TlsContext> context);
  // TCP connections authenticate with `auth` (not owned; it outlives the
  // server) before their CONN. Without it every TCP CONN is refused.
  void require_authentication(Authenticator* auth) { auth_ = auth; }
  // The users whose rights connections hold (not owned; it outlives the
  // server): end_sessions_without_rights reads their entries. Before start.
  void check_rights_with(Authenticator* users) { users_ = users; }
  // Starts accepting on every listener.
  Status start();

  // Waits until no connection is left or `deadline_ms` (steady clock,
  // milliseconds from now; -1 forever) has passed, or `interrupt` is set
  // (checked whenever notify() is called). True when none is left.
  bool wait_for_no_connections(int64_t deadline_ms,
                               const std::atomic<bool>* interrupt)
      EXCLUDES(mutex_);
  // Waits until `flag` is set (checked whenever notify() is called).
  void wait_for_flag(const std::atomic<bool>& flag) EXCLUDES(mutex_);
  // Wakes the waits above to re-check their flags.
  void notify() EXCLUDES(mutex_);
  // Breaks every connection: its socket is shut down, a get it waits in is
  // woken, and its unit of work is backed out by its own thread.
  void break_all() EXCLUDES(mutex_);
  // Closes every transport that a client keeps between a DISC and its next
  // CONN: they hold nothing, and a quiescing queue manager waits for no
  // one's next call. A DISC after the quiesce began closes its transport.
  void close_pooled() EXCLUDES(mutex_);
  // The users table has changed (kxqm user passwd, remove or role): every
  // connection that holds the rights of a user whose entry no longer grants
  // them (the user removed; over TCP, a password other than the one it
  // logged in with; another role) is ended at once, as break_all ends one,
  // kept transports too, and its principal revoked, so that nothing more
  // runs under those rights: not its next verb, not a command it put that
  // still waits. One audit line per user and reason says how many ended.
  // A connection deciding its rights at the same moment reads its user's
  // entry again (users_generation_), so none keeps rights from before the
  // change. Called by the queue manager's signal thread.
  void end_sessions_without_rights() EXCLUDES(mutex_);
  // Stops the listeners and the watcher; waits for connections to end.
  void shutdown() EXCLUDES(mutex_, pool_mutex_);

 private:
  struct Connection {
    uint64_t id = 0;
    int fd = -1;
    bool tcp = false;
    bool owner = false;  // the queue manager's own uid, on the bindings
    // The peer's uid: on the bindings, and on loopback TCP when the kernel
    // told it.
    uid_t uid = static_cast<uid_t>(-1);
    // TCP: counted among the connections that have not logged in (written
    // under the Server's mutex_).
    bool unauthenticated = false;
    // TCP: its peer logged in within a day (or is the owner's uid).
    bool known_peer = false;
    // A bindings peer's credentials, from its first CONN on (identify).
    std::optional<security::PeerCredentials> credentials;
    std::string peer;       // for the log
    std::string peer_key;   // what the per-peer limit counts by
    std::string peer_user;  // the bindings peer's user name ("" on TCP)
    std::chrono::steady_clock::time_point accepted;
    // Kept by its client after a DISC for its next CONN (version 3 and
    // later): it holds no session, and is before its connect again, due
    // within the handshake bound of `pooled_since`. Written by the
    // connection's own thread under the Server's mutex_, read by others
    // under it (the analysis cannot name the Server's lock from here).
    bool pooled = false;
    std::chrono::steady_clock::time_point pooled_since;
    AuthState auth;  // TCP: the SCRAM exchange (authenticator.h)
    // Whose rights the connection holds, so that it ends when they do.
    // Written by its own thread, and read by others, under the Server's
    // mutex_ (as `pooled`).
    HeldRights rights;
    bool watched = false;  // in the watcher's epoll set (its own thread's)
    Session session;
    // What frames travel on: the socket itself, or a TLS session over it.
    wire::SocketStream socket;
    std::unique_ptr<wire::Stream> tls;
    wire::Stream& stream() { return tls ? *tls : socket; }
    // While its get waits the watcher beats; beat_mutex guards what
    // follows, and keeps the watcher off the socket once the get is over.
    Mutex beat_mutex;
    // The connection's heartbeat interval; 0: none (before its CONN, a
    // CONN below version 3, and a transport kept after DISC). Its own
    // thread changes it under beat_mutex and reads it without (the
    // analysis cannot tell its thread from the watcher).
    int64_t heartbeat_ms = 0;
    bool waiting GUARDED_BY(beat_mutex) = false;
    // The reader its thread reads frames with (on that thread's stack, set
    // while it serves): the watcher takes the answers through it while
    // the get waits, so that bytes read ahead of them, and after them,
    // stay in order for the thread.
    wire::FrameReader* reader GUARDED_BY(beat_mutex) = nullptr;
    std::chrono::steady_clock::time_point last_heard GUARDED_BY(beat_mutex);
    std::chrono::steady_clock::time_point last_beat GUARDED_BY(beat_mutex);
  };
  // What a heartbeat round found on one connection.
  enum class Beat { fine, silent, failed };
  // The one heartbeat frame, sent by the watcher and by an idle
  // connection's own thread.
  static const std::string& heartbeat_frame();

  // A listening socket.
  struct Listener {
    int fd = -1;
    bool tcp = false;
  };
  // A thread that has waited this long for a connection leaves, unless it
  // is the last one waiting on its listener.
  static constexpr int kIdleWorkerSeconds = 10;
  // Waits in accept for one connection and registers it; null when none
  // was taken (*idle set when kIdleWorkerSeconds passed without one).
  std::shared_ptr<Connection> accept_one(const Listener& l, bool* idle)
      EXCLUDES(mutex_);
  // Starts a detached server thread waiting on listeners_[listener]; false
  // when none could be.
  bool start_thread(size_t listener) EXCLUDES(pool_mutex_);
  // A server thread: accepts a connection on its listener and serves it,
  // again and again, until it leaves (idle too long, or the server stops).
  void work(size_t listener) EXCLUDES(pool_mutex_);
  // A thread that took no connection: true when it leaves (the server
  // stops, or it waited in vain while another waits too), uncounted.
  bool count_out_if_leaving(size_t listener, bool idle) EXCLUDES(pool_mutex_);
  // A thread that took a connection: counted out of the waiting; true when
  // none waits on its listener now, so another is to start.
  bool count_out_of_waiting(size_t listener) EXCLUDES(pool_mutex_);
  // A thread whose connection ended: counted back as waiting, or, when the
  // server stops, uncounted (false: it leaves).
  bool count_back_as_waiting(size_t listener) EXCLUDES(pool_mutex_);
  void watch_loop() EXCLUDES(mutex_);
  // Sends the heartbeats that are due to connections whose get waits, and
  // ends those with no answer for two intervals. (An idle connection's
  // thread sends its own.)
  void beat_all() EXCLUDES(mutex_);
  Beat beat(Connection& c, std::chrono::steady_clock::time_point now)
      REQUIRES(mutex_);
  void set_waiting(Connection& c, bool waiting);
  void set_reader(Connection& c, wire::FrameReader* reader);
  // Runs a get (`run` calls Core::get and returns what it does), in the
  // waiting phase when the get may wait on a connection with heartbeats.
  template <typename Run>
  bool waiting_get(Connection& c, const wire::GetRequest& req, Run run) {
    const bool waits =
        (req.gmo.Options & KXGMO_WAIT) != 0 && c.heartbeat_ms > 0;
    if (waits) set_waiting(c, true);
    const bool answered = run();
    if (waits) set_waiting(c, false);
    return answered;
  }
  void serve(std::shared_ptr<Connection> c);
  // What c's peer is held to while its next frame is read.
  wire::FrameBounds bounds_for(const Connection& c, bool beat_unanswered);
  // Logs why reading c's frames ended (`who` names the connection), when
  // that is worth a line.
  void log_read_end(const Connection& c, const std::string& who,
                    wire::ReadResult st, const wire::Header& h,
                    const wire::FrameReader& reader);
  // Serves one frame read on c: false when the connection is to end.
  bool serve_frame(Connection& c, const std::string& who, const wire::Header& h,
                   std::string* payload);
  // The TLS handshake of a new TCP connection; false (logged) when it
  // failed, and the connection is to end.
  bool start_tls(Connection& c, const std::string& who);
  // Carries out one request and sends its reply (dispatch.cpp). False,
  // with why in *malformed, when the request is malformed or out of place;
  // *end is set when the connection ends after it.
  bool handle_frame(Connection& c, const wire::Header& h,
                    const std::string& payload, bool* end,
                    std::string* malformed);
  // A request and what its handler makes of it: the reply to send (none
  // when it was answered already, or is never), and whether the connection
  // ends after it.
  struct Exchange {
    const wire::Header& header;
    const std::string& payload;
    std::string reply;
    bool end = false;
  };
  // Decodes x's request by its opcode and calls its handler; false, with
  // why, as handle_frame.
  bool dispatch(Connection& c, Exchange* x, std::string* malformed);
  // One handler per message (wire/messages.def): false when the request
  // may not come now.
#define KX_MESSAGE(name, text, code, first_version, Request, Reply) \
  bool handle_##name(Connection& c, const wire::Request& req, Exchange* x);
#include "wire/messages.def"
#undef KX_MESSAGE
  // Who the peer of a CONN is (its session's principal); an error when it
  // may not connect.
  Status identify(Connection& c);
  // After a DISC that keeps the transport: true when it waits for the next
  // CONN, false when it is to close (the queue manager is quiescing).
  bool keep_for_next_connect(Connection& c) EXCLUDES(mutex_);
  void leave_pool(Connection& c) EXCLUDES(mutex_);
  // Takes the connection out of the watcher's set, if it is in it.
  void unwatch(Connection& c);
  void finish(const std::shared_ptr<Connection>& c) EXCLUDES(mutex_);
  // True when a new connection from this peer may be served; counts it.
  bool admit(Connection& c, std::string* refusal) EXCLUDES(mutex_);
  // After an open the core refused: an audit line for a refused right, a
  // line for a quota reached; each at most once a minute per peer and kind
  // (log_limited).
  void log_refused_open(const Connection& c, const wire::OpenRequest& req,
                        KXLONG reason);
  // The part of admit for a TCP connection that has not logged in: true
  // when the caps on those leave room, counted then.
  bool admit_unauthenticated(Connection& c, std::string* refusal)
      REQUIRES(mutex_);
  // Uncounts c from the connections that have not logged in, if it is.
  void uncount_unauthenticated(Connection& c) REQUIRES(mutex_);
  // Logs `line` unless a line of this `key` (a peer and a kind) was logged
  // within kLogIntervalSeconds; those held back are counted into the next.
  // A refusal; with `audit`, a line of that audit.
  void log_limited(const std::string& key, const std::string& line,
                   const AuditTag* audit = nullptr) EXCLUDES(log_mutex_);

  // AUTH_FIRST and AUTH_FINAL (server_auth.cpp); as handle_frame.
  bool authenticate(Connection& c, const wire::Header& h,
                    const std::string& payload, bool* end);
  // Whether the CONN of TCP connection `c` may go on: it authenticated,
  // and its user is still a user with that password. When not, the CONN
  // is refused (2035) and the refusal logged.
  bool still_authenticated(Connection& c, const wire::Header& h);
  // Records `rights` (principal included, when given) as c's. True when
  // no users change began since `seen` (users_generation_ before the
  // entry they came from was read); false: the caller reads it again.
  bool hold_rights(Connection& c, const HeldRights& rights, uint64_t seen)
      EXCLUDES(mutex_);
  // c's rights have ended: its principal revoked, its socket shut down,
  // its session broken.
  void end_rights(Connection& c) REQUIRES(mutex_);
  // The principal of a bindings peer's CONN, with its rights held.
  Status identify_bindings_peer(Connection& c) EXCLUDES(mutex_);
  // Starts c's SCRAM exchange with client-first `message`: ok with
  // *answer the server-first message, or why not.
  Status start_exchange(Connection& c, const std::string& message,
                        std::string* answer);
  // Checks the proof of client-final `message` once the login guard allows
  // (holding c while it must wait): true with *st what the check gave (and
  // *answer the server-final message), *delay the delay a failure earned;
  // false when the server stopped or the peer hung up first (it is then
  // not checked).
  bool check_proof(Connection& c, const std::string& message,
                   std::string* answer, Status* st,
                   std::chrono::milliseconds* delay);
  // c has logged in: it no longer counts as a connection that has not.
  void logged_in(Connection& c) EXCLUDES(mutex_);
  // Answers the CONN in `h` with 2035, in the version of its frame.
  void refuse_connect(Connection& c, const wire::Header& h);
  // Sleeps `delay`, and moves c's deadline to complete its connect by
  // `delay`. False, at once, when the server stops or c's peer hangs up.
  bool hold(Connection& c, std::chrono::milliseconds delay);

  Core& core_;
  Authenticator* auth_ = nullptr;
  Authenticator* users_ = nullptr;  // check_rights_with
  // How many users changes have begun (end_sessions_without_rights).
  std::atomic<uint64_t> users_generation_{0};
  const Limits limits_;
  FrameMemory frame_memory_;
  BindingsPolicy bindings_;  // set before serving, then only read
  // The connections and what is counted of them.
  Mutex mutex_;
  // Connections per peer_key (owner connections are not counted).
  std::map<std::string, size_t> per_peer_ GUARDED_BY(mutex_);
  size_t counted_ GUARDED_BY(mutex_) = 0;
  // TCP connections that have not logged in, in all and per peer_key.
  size_t unauthenticated_ GUARDED_BY(mutex_) = 0;
  std::map<std::string, size_t> unauthenticated_per_peer_ GUARDED_BY(mutex_);
  struct LogState {
    std::chrono::steady_clock::time_point last;
    uint64_t held_back = 0;
  };
  Mutex log_mutex_;
  std::map<std::string, LogState> log_state_ GUARDED_BY(log_mutex_);
  CondVar changed_;  // with mutex_: the last connection ended, or notify()
  std::map<uint64_t, std::shared_ptr<Connection>> connections_
      GUARDED_BY(mutex_);
  uint64_t next_id_ GUARDED_BY(mutex_) = 1;
  // Callers in wait_for_no_connections, for finish() to wake.
  size_t awaiting_no_connections_ GUARDED_BY(mutex_) = 0;
  // Set by the main thread before the server's threads start (listen_*,
  // start), then only read.
  std::vector<Listener> listeners_;
  std::thread watcher_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::string unix_path_;
  std::atomic<bool> stopping_{false};
  bool pool_closed_ GUARDED_BY(mutex_) = false;  // close_pooled() was called
  // Server threads: how many there are, how many wait in accept (on every
  // listener together, and on each) or are about to.
  Mutex pool_mutex_;
  CondVar pool_changed_;
  size_t workers_ GUARDED_BY(pool_mutex_) = 0;
  size_t accepting_ GUARDED_BY(pool_mutex_) = 0;
  std::vector<size_t> waiting_ GUARDED_BY(pool_mutex_);  // by listener
  // Set before start, then only read.
  std::shared_ptr<const security::TlsContext> tls_;  // null: plaintext
};

}  // namespace kx::qmgr

#endif  // KX_QMGR_SERVER_H
