// SCRAM-SHA-256 between this platform's client and server, and against the
// exchange RFC 7677 publishes, message by message.
#include "security/scram.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "security/base64.h"

namespace kx::security::scram {
namespace {

// RFC 7677 section 3: user "user", password "pencil".
constexpr const char* kRfcClientNonce = "rOprNGfwEbeRWgbNEkqO";
// The server's own part of the nonce. In the server's first message it directly follows the
// client's part, so the two constants joined are the r= value of both later messages.
constexpr const char* kRfcServerNonce = "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";
constexpr const char* kRfcClientFirst = "n,,n=user,r=rOprNGfwEbeRWgbNEkqO";
// s= is a 16-byte salt in base64, and i= is the PBKDF2 iteration count. That count equals
// kMinIterations, so a client has to be told to accept it.
constexpr const char* kRfcServerFirst =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
    "s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
// c=biws is the base64 of "n,,", the header that opened the client's first message; sending it
// again puts it under the proof. p= is the proof itself, 32 bytes in base64.
constexpr const char* kRfcClientFinal =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
    "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
// The server's signature over the same exchange. Making it takes the server key of the user's
// verifier, which is how the client checks the server in its turn.
constexpr const char* kRfcServerFinal =
    "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

// Derives a verifier from a salt the caller chooses, so the result is the same on each run, unlike
// make_verifier, which picks its own salt. Failures go through EXPECT because ASSERT cannot be
// used in a function that returns a value; the caller then gets v as the failed call left it.
Verifier verifier_of(const char* password, std::string_view salt,
                     int iterations = kMinIterations) {
  Secret secret(password);
  Verifier v;
  Status st = derive_verifier(secret, salt, iterations, &v);
  EXPECT_TRUE(st.ok()) << st.text();
  return v;
}

// The RFC's salt as raw bytes, the form derive_verifier takes: 24 base64 characters with two of
// padding give 16 bytes.
std::string rfc_salt() {
  std::string salt;
  EXPECT_TRUE(base64_decode("W22ZaJ0SNY7soEsUEjb6gQ==", &salt));
  return salt;
}

// A queue manager's users: a map standing in for its store.
struct Users {
  // Keyed by user name. Assigning to a name a second time is how a test changes that user's
  // password, salt or iteration count between logins.
  std::map<std::string, Verifier> verifiers;
  // Tested before the map is searched, so a user who has a verifier also gets a failed lookup, not
  // an unknown one.
  bool broken = false;
  // The lambda holds a pointer to this object, not a copy of the map. The object must therefore
  // outlive the server that uses the lambda, and a change to verifiers or broken made after this
  // call is seen by the next lookup.
  VerifierLookup lookup() {
    return [this](const std::string& user, Verifier* out) {
      if (broken) return Lookup::failed;
      auto it = verifiers.find(user);
      if (it == verifiers.end()) return Lookup::unknown;
      *out = it->second;
      return Lookup::found;
    };
  }
};

// ServerSettings takes the key by pointer, so it is a static that outlives any one test. Its size
// is the smallest the server accepts; a shorter key makes it refuse to serve.
const Secret& unknown_key() {
  static const Secret key(std::string(kMinUnknownUserKeySize, 'k'));
  return key;
}

// The verifiers here (and RFC 7677's) use kMinIterations, to keep the
// tests fast; a client is told to accept that few, as a credentials line's
// min-iterations would.
ClientSettings low_count_client() {
  // User and password are left for the caller to fill in. The default minimum is 100000
  // iterations, so without this setting the client would refuse the 4096 these verifiers use.
  ClientSettings cs;
  cs.min_iterations = kMinIterations;
  return cs;
}

// The settings point into *users, which must outlive the server made from them. The count for
// unknown users equals the one verifier_of uses by default; with another value, the i= of the
// server's first message would tell a known name from an unknown one.
ServerSettings server_settings(Users* users) {
  ServerSettings s;
  s.lookup = users->lookup();
  s.unknown_user_key = &unknown_key();
  s.unknown_user_iterations = kMinIterations;
  return s;
}

// What one whole exchange gave: each side's last status and messages.
struct Outcome {
  // A default Status is ok, so if the client's first message fails, server stays ok without having
  // been run. The two flags below, which start false, are the surer sign that a login went
  // through.
  Status client;
  Status server;
  std::string server_first, server_final;
  bool client_verified = false, server_authenticated = false;
};

// Runs the four messages in memory, handing each side's output to the other. The password behind
// cs.password must stay alive for the whole call, since moving the settings moves only the
// pointer.
Outcome exchange(ClientSettings cs, ServerSettings ss) {
  Client client(std::move(cs));
  Server server(std::move(ss));
  Outcome o;
  std::string client_first, client_final;
  o.client = client.first_message(&client_first);
  if (!o.client.ok()) return o;
  o.server = server.first_message(client_first, &o.server_first);
  // Called even when the server has refused, because server_first then holds its "e=" message and
  // the client has to turn that into its own status. The test after it stops the exchange if
  // either side failed.
  o.client = client.final_message(o.server_first, &client_final);
  if (!o.client.ok() || !o.server.ok()) return o;
  o.server = server.final_message(client_final, &o.server_final);
  // Also called after a refusal: server_final is then "e=..." in place of "v=...", and reading it
  // is how the client learns why its proof was turned down.
  o.client = client.verify_server(o.server_final);
  o.client_verified = client.verified();
  o.server_authenticated = server.authenticated();
  return o;
}

TEST(Scram, ClientGivesTheRfc7677Exchange) {
  Secret password("pencil");
  ClientSettings cs = low_count_client();
  cs.user = "user";
  cs.password = &password;
  // Takes the place of the random nonce. With the nonce, password, salt and count all fixed, the
  // messages can be compared byte for byte.
  cs.nonce_for_test = kRfcClientNonce;
  Client client(std::move(cs));
  std::string first, final_message;
  ASSERT_TRUE(client.first_message(&first).ok());
  EXPECT_EQ(first, kRfcClientFirst);
  // The server's side is played by the published text. An exact match of the answer shows that the
  // salted password, the derived keys and the text the proof covers are all right, since a slip in
  // one of them would change p=.
  Status st = client.final_message(kRfcServerFirst, &final_message);
  ASSERT_TRUE(st.ok()) << st.text();
  EXPECT_EQ(final_message, kRfcClientFinal);
  // No cache was set, so the client must have run PBKDF2 itself.
  EXPECT_TRUE(client.computed_salted_password());
  st = client.verify_server(kRfcServerFinal);
  EXPECT_TRUE(st.ok()) << st.text();
  EXPECT_TRUE(client.verified());
}

TEST(Scram, ServerGivesTheRfc7677Exchange) {
  Users users;
  // The server never sees the password, just this verifier. It has to be derived with the RFC's
  // salt, because the server sends the verifier's salt in its first message.
  users.verifiers["user"] = verifier_of("pencil", rfc_salt(), 4096);
  ServerSettings ss = server_settings(&users);
  // This is the server's part alone; the server puts the client's part in front of it.
  ss.nonce_for_test = kRfcServerNonce;
  Server server(std::move(ss));
  std::string first, final_message;
  Status st = server.first_message(kRfcClientFirst, &first);
  ASSERT_TRUE(st.ok()) << st.text();
  EXPECT_EQ(first, kRfcServerFirst);
  // The name is known once the first message is read, before a proof has come. That the user is
  // who he claims to be is answered by authenticated(), after the final message.
  EXPECT_EQ(server.user(), "user");
  st = server.final_message(kRfcClientFinal, &final_message);
  ASSERT_TRUE(st.ok()) << st.text();
  EXPECT_EQ(final_message, kRfcServerFinal);
  EXPECT_TRUE(server.authenticated());
}

// Logs in with right and wrong credentials against one stored user. The case with a space at the
// end shows that passwords are compared as they stand, without trimming.
TEST(Scram, CredentialsDecideTheOutcome) {
  Users users;
  users.verifiers["alice"] = verifier_of("right horse", "0123456789abcdef");
  struct Case {
    const char* user;
    const char* password;
    bool ok;
  } cases[] = {
      {"alice", "right horse", true},
      {"alice", "wrong horse", false},
      {"alice", "right horse ", false},
      {"mallory", "right horse", false},
  };
  for (const Case& c : cases) {
    Secret password(c.password);
    ClientSettings cs = low_count_client();
    cs.user = c.user;
    cs.password = &password;
    Outcome o = exchange(std::move(cs), server_settings(&users));
    // Both directions are checked: the server must accept the proof, and the client must accept
    // the signature that answers it. A wrong login has to leave both flags false.
    EXPECT_EQ(o.client_verified, c.ok) << c.user << " " << o.client.text();
    EXPECT_EQ(o.server_authenticated, c.ok) << c.user << " " << o.server.text();
    if (!c.ok) {
      // An unknown user and a wrong password look the same on the wire.
      EXPECT_EQ(o.server_final, "e=invalid-proof");
      // The server decides this itself, while the client's equal reason comes from reading the
      // server's error message.
      EXPECT_EQ(o.server.reason(), KXRC_NOT_AUTHORIZED);
      EXPECT_EQ(o.client.reason(), KXRC_NOT_AUTHORIZED);
      // Status texts may end up in logs, so they must not repeat the password that was tried.
      EXPECT_EQ(o.client.text().find(c.password), std::string::npos);
    }
  }
}

// The map is empty, so each name here is unknown. The server still answers with a salt and a
// count, as for a real user, and the salt has to be repeatable: one that changed between two
// attempts would show that the name does not exist.
TEST(Scram, UnknownUsersGetAStableSaltLikeKnownOnes) {
  Users users;
  // Both nonces are fixed, "C" and "S", so two answers can differ in their salt and nothing else.
  // A new Server is made for each call, so an equal salt cannot come from state kept in one
  // object.
  auto salt_line = [&](const char* user) {
    ServerSettings ss = server_settings(&users);
    ss.nonce_for_test = "S";
    Server server(std::move(ss));
    std::string out;
    EXPECT_TRUE(
        server.first_message(std::string("n,,n=") + user + ",r=C", &out).ok());
    return out;
  };
  std::string first = salt_line("nobody");
  EXPECT_EQ(first, salt_line("nobody"));
  // Different names must get different salts, since one salt shared by them all would mark the
  // unknown users just as clearly.
  EXPECT_NE(first, salt_line("noone"));
  // rfind with position 0 matches at the start of the string or not at all, so comparing it with 0
  // means "starts with". The same form is used in many checks below.
  EXPECT_EQ(first.rfind("r=CS,s=", 0), 0u) << first;
  EXPECT_NE(first.find(",i=4096"), std::string::npos) << first;
}

// The password is right and the server accepts it; what fails is the server's proof of itself. The
// client must then report an error although the server has already let it in.
TEST(Scram, ClientRefusesAServerWithoutTheVerifier) {
  Users users;
  users.verifiers["alice"] = verifier_of("pencil", "saltsaltsalt");
  Secret password("pencil");
  ClientSettings cs = low_count_client();
  cs.user = "alice";
  cs.password = &password;
  Client client(std::move(cs));
  Server server(server_settings(&users));
  std::string m1, m2, m3, m4;
  ASSERT_TRUE(client.first_message(&m1).ok());
  ASSERT_TRUE(server.first_message(m1, &m2).ok());
  ASSERT_TRUE(client.final_message(m2, &m3).ok());
  ASSERT_TRUE(server.final_message(m3, &m4).ok());
  // A signature one bit off is what a server that only replays gives.
  std::string signature;
  // m4 is "v=" and the base64 signature, so the text to decode starts at position 2.
  ASSERT_TRUE(base64_decode(m4.substr(2), &signature));
  // Flipping one bit keeps the length and gives valid base64 again, so the refusal must come from
  // comparing signatures and not from parsing.
  signature[0] = static_cast<char>(signature[0] ^ 1);
  Status st = client.verify_server("v=" + base64_encode(signature));
  EXPECT_EQ(st.reason(), KXRC_NOT_AUTHORIZED);
  EXPECT_FALSE(client.verified());
  // And the exchange is over: no second try on the same client.
  EXPECT_FALSE(client.verify_server(m4).ok());
}

// Goes through the ways the two ends can differ about channel binding. The data is opaque to
// SCRAM: all that counts is whether both ends hold the same type and the same bytes.
TEST(Scram, ChannelBindingMustAgree) {
  Users users;
  users.verifiers["alice"] = verifier_of("pencil", "saltsaltsalt");
  const ChannelBinding tls{kTlsExporter, std::string(32, 'x')};
  const ChannelBinding other{kTlsExporter, std::string(32, 'y')};
  const ChannelBinding none{};
  struct Case {
    const char* name;
    // client goes into the client's settings and server into the server's; require is set on the
    // server alone, and it turns "client does not bind" from allowed into refused.
    ChannelBinding client, server;
    bool require;
    const char* server_error;  // "" when the exchange succeeds
  } cases[] = {
      {"both none", none, none, false, ""},
      {"both bind", tls, tls, false, ""},
      {"both bind, required", tls, tls, true, ""},
      {"client does not, server offers", none, tls, false, ""},
      {"client does not, server requires", none, tls, true,
       "e=server-does-support-channel-binding"},
      {"different sessions", tls, other, false,
       "e=channel-bindings-dont-match"},
      {"client binds where there is none", tls, none, false,
       "e=channel-binding-not-supported"},
      {"other type", ChannelBinding{"tls-unique", "x"}, tls, false,
       "e=unsupported-channel-binding-type"},
  };
  for (const Case& c : cases) {
    Secret password("pencil");
    ClientSettings cs = low_count_client();
    cs.user = "alice";
    cs.password = &password;
    cs.binding = c.client;
    ServerSettings ss = server_settings(&users);
    ss.binding = c.server;
    ss.require_binding = c.require;
    Outcome o = exchange(std::move(cs), std::move(ss));
    bool ok = std::string(c.server_error).empty();
    EXPECT_EQ(o.server_authenticated, ok) << c.name << ": " << o.server.text();
    EXPECT_EQ(o.client_verified, ok) << c.name << ": " << o.client.text();
    if (!ok) {
      // A refusal can come at either step. A missing or unsupported binding is seen in the
      // client's first message, and exchange() then returns before server_final is set. Differing
      // data shows up only in the final message.
      std::string sent =
          o.server_final.empty() ? o.server_first : o.server_final;
      EXPECT_EQ(sent, c.server_error) << c.name;
    }
  }
}

// "y" says that the client could bind but believes the server cannot. This server does offer
// binding, so the offer was lost on the way and the login must stop. No user is stored, but that
// alone would not fail here: an unknown name still gets a first answer.
TEST(Scram, ServerRefusesADowngradedBinding) {
  Users users;
  ServerSettings ss = server_settings(&users);
  ss.binding = ChannelBinding{kTlsExporter, "x"};
  Server server(std::move(ss));
  std::string out;
  Status st = server.first_message("y,,n=alice,r=abc", &out);
  EXPECT_EQ(st.reason(), KXRC_NOT_AUTHORIZED);
  EXPECT_EQ(out, "e=server-does-support-channel-binding");
}

TEST(Scram, ServerRefusesMalformedClientFirst) {
  struct Case {
    // A std::string, so that a case can hold a zero byte: "n,,n=alice,r=" is 13 characters, and
    // with "a", the zero and "b" that makes the 16 given. The \x7f case is split into two literals
    // because a following b would be read as another hex digit.
    std::string message;
    // The names with an escape fail for different reasons: =2C is SCRAM's spelling of a comma,
    // which makes the name "a,b", and =4F is no SCRAM escape at all.
    const char* error;
  } cases[] = {
      {"", "e=invalid-encoding"},
      {"n,,", "e=invalid-encoding"},
      {"n,", "e=invalid-encoding"},
      {"x,,n=alice,r=abc", "e=invalid-encoding"},
      {"n,a=bob,n=alice,r=abc", "e=other-error"},
      {"n,,r=abc,n=alice", "e=invalid-encoding"},
      {"n,,n=alice", "e=invalid-encoding"},
      {"n,,m=ext,n=alice,r=abc", "e=extensions-not-supported"},
      {"n,,n=al ice,r=abc", "e=invalid-username-encoding"},
      {"n,,n=a=2Cb,r=abc", "e=invalid-username-encoding"},
      {"n,,n=a=4Fb,r=abc", "e=invalid-username-encoding"},
      {"n,,n=,r=abc", "e=invalid-username-encoding"},
      {"n,,n=alice,r=", "e=invalid-encoding"},
      {"n,,n=alice,r=a\x7f"
       "b",
       "e=invalid-encoding"},
      {"n,,n=alice,r=abc\n", "e=invalid-encoding"},
      {"n,,n=alice,r=" + std::string(kMaxNonceLength + 1, 'a'),
       "e=invalid-encoding"},
      {"n,,n=alice,r=" + std::string(kMaxMessageLength, 'a'),
       "e=invalid-encoding"},
      {std::string("n,,n=alice,r=a\0b", 16), "e=invalid-encoding"},
  };
  // No users are needed: a well-formed message from an unknown name would be answered with a salt,
  // so each failure below comes from the message itself.
  Users users;
  for (const Case& c : cases) {
    Server server(server_settings(&users));
    std::string out;
    Status st = server.first_message(c.message, &out);
    EXPECT_FALSE(st.ok()) << c.message;
    EXPECT_EQ(out, c.error) << c.message;
    EXPECT_FALSE(st.text().empty());
    // Once refused, the exchange is over.
    EXPECT_FALSE(server.final_message("c=biws,r=a,p=x", &out).ok());
  }
}

// Each case follows a good first message, so it is the final message that is judged. Damaged form,
// a wrong binding and a wrong nonce or proof have separate errors.
TEST(Scram, ServerRefusesMalformedClientFinal) {
  Users users;
  users.verifiers["alice"] = verifier_of("pencil", "saltsaltsalt");
  // The nonce the server expects back: the client's "C" and then its own "S". The cases r=CX and
  // r=C check that it is compared whole.
  const std::string nonce = "r=CS";
  // Right length, wrong content: 32 bytes are what SHA-256 gives, so this passes the checks of
  // form and fails as a proof.
  const std::string proof = ",p=" + base64_encode(std::string(32, 'p'));
  struct Case {
    std::string message;
    // eSws is the base64 of "y,,", while the exchange began with "n,,", hence the binding error.
    // The x=ext case gets the same answer as a plain wrong proof, so an extra attribute before p=
    // does not count as bad form.
    const char* error;
  } cases[] = {
      {"", "e=invalid-encoding"},
      {"c=biws," + nonce, "e=invalid-encoding"},
      {nonce + ",c=biws" + proof, "e=invalid-encoding"},
      {"c=eSws," + nonce + proof, "e=channel-bindings-dont-match"},
      {"c=biws,r=CX" + proof, "e=invalid-proof"},
      {"c=biws,r=C" + proof, "e=invalid-proof"},
      {"c=biws," + nonce + ",p=abc", "e=invalid-encoding"},
      {"c=biws," + nonce + ",p=" + base64_encode("short"),
       "e=invalid-encoding"},
      {"c=biws," + nonce + proof, "e=invalid-proof"},
      {"c=biws," + nonce + ",x=ext" + proof, "e=invalid-proof"},
  };
  for (const Case& c : cases) {
    ServerSettings ss = server_settings(&users);
    ss.nonce_for_test = "S";
    Server server(std::move(ss));
    std::string out;
    ASSERT_TRUE(server.first_message("n,,n=alice,r=C", &out).ok());
    Status st = server.final_message(c.message, &out);
    EXPECT_EQ(st.reason(), KXRC_NOT_AUTHORIZED) << c.message;
    EXPECT_EQ(out, c.error) << c.message;
    EXPECT_FALSE(server.authenticated());
  }
}

// Trouble on the server's side must not look like a wrong password: the reason is
// KXRC_UNEXPECTED_ERROR, and the client is told "other-error".
TEST(Scram, ServerWithoutItsSettingsOrStoreRefusesEveryone) {
  Users users;
  users.verifiers["alice"] = verifier_of("pencil", "saltsaltsalt");
  const Secret short_key("short");
  for (int variant = 0; variant < 3; ++variant) {
    ServerSettings ss = server_settings(&users);
    // Set after the lookup was made, which works because the lambda reads the flag when it is
    // called. It is false again for variants 1 and 2, so each variant has one fault.
    users.broken = variant == 0;
    // alice is a known user, and still the short key is refused: the server checks the key before
    // it matters whether the name exists.
    if (variant == 1) ss.unknown_user_key = &short_key;
    if (variant == 2) ss.lookup = nullptr;
    Server server(std::move(ss));
    std::string out;
    Status st = server.first_message("n,,n=alice,r=C", &out);
    EXPECT_EQ(st.reason(), KXRC_UNEXPECTED_ERROR) << variant;
    EXPECT_EQ(out, "e=other-error") << variant;
  }
}

// An "e=" message is the server's refusal and gives KXRC_NOT_AUTHORIZED; text that breaks the
// protocol gives KXRC_CONNECTION_BROKEN. The nonce must begin with the client's "C" and add
// something to it, so both r=C and r=XS fail.
TEST(Scram, ClientRefusesMalformedServerFirst) {
  const std::string salt = ",s=" + base64_encode("saltsaltsalt");
  struct Case {
    // c2hvcnQ= is valid base64 for "short", a salt of too few bytes. The case that begins with s=
    // holds a good salt, "saltsaltsalt", and fails because the attributes are in the wrong order.
    std::string message;
    int reason;
  } cases[] = {
      {"e=other-error", KXRC_NOT_AUTHORIZED},
      {"", KXRC_CONNECTION_BROKEN},
      {"r=CS" + salt, KXRC_CONNECTION_BROKEN},
      {"r=C" + salt + ",i=4096", KXRC_CONNECTION_BROKEN},
      {"r=XS" + salt + ",i=4096", KXRC_CONNECTION_BROKEN},
      {"r=CS,s=c2hvcnQ=,i=4096", KXRC_CONNECTION_BROKEN},
      {"r=CS,s=!!!!,i=4096", KXRC_CONNECTION_BROKEN},
      {"r=CS" + salt + ",i=4095", KXRC_CONNECTION_BROKEN},
      {"r=CS" + salt + ",i=10000001", KXRC_CONNECTION_BROKEN},
      {"r=CS" + salt + ",i=04096", KXRC_CONNECTION_BROKEN},
      {"r=CS" + salt + ",i=4096x", KXRC_CONNECTION_BROKEN},
      {"m=x,r=CS" + salt + ",i=4096", KXRC_CONNECTION_BROKEN},
      {"s=c2FsdHNhbHRzYWx0,r=CS,i=4096", KXRC_CONNECTION_BROKEN},
      {"r=CS" + salt + ",i=4096\r", KXRC_CONNECTION_BROKEN},
  };
  for (const Case& c : cases) {
    Secret password("pencil");
    ClientSettings cs = low_count_client();
    cs.user = "alice";
    cs.password = &password;
    cs.nonce_for_test = "C";
    Client client(std::move(cs));
    std::string out;
    ASSERT_TRUE(client.first_message(&out).ok());
    Status st = client.final_message(c.message, &out);
    EXPECT_EQ(st.reason(), c.reason) << c.message << ": " << st.text();
    // out still holds the client's first message from the call above, so the failing call has to
    // empty it: a caller that sent it anyway would send nothing.
    EXPECT_EQ(out, "") << c.message;
    // The message is checked in full before PBKDF2 runs, so a bad one costs the client no work.
    EXPECT_FALSE(client.computed_salted_password()) << c.message;
  }
}

TEST(Scram, ClientRefusesBadSettingsAndCallsOutOfOrder) {
  Secret password("pencil");
  Secret control("pen\ncil");
  struct Case {
    const char* user;
    const Secret* password;
    ChannelBinding binding;
    // Tells which call does the refusing. A bad user name or binding type is caught by
    // first_message, which would have to send it; a missing or unusable password is noticed by
    // final_message, where it is first needed.
    bool first_ok;
  } cases[] = {
      {"", &password, {}, false},
      {"a,b", &password, {}, false},
      {"alice", &password, {"tls exporter", "x"}, false},
      {"alice", nullptr, {}, true},
      {"alice", &control, {}, true},
  };
  for (const Case& c : cases) {
    ClientSettings cs = low_count_client();
    cs.user = c.user;
    cs.password = c.password;
    cs.binding = c.binding;
    cs.nonce_for_test = "C";
    Client client(std::move(cs));
    std::string out;
    Status st = client.first_message(&out);
    EXPECT_EQ(st.ok(), c.first_ok) << c.user << ": " << st.text();
    if (!st.ok()) continue;
    // A well-formed answer to the nonce "C", so that nothing but the password can be at fault.
    st = client.final_message(
        "r=CS,s=" + base64_encode("saltsaltsalt") + ",i=4096", &out);
    EXPECT_EQ(st.reason(), KXRC_NOT_AUTHORIZED) << st.text();
  }
  ClientSettings cs = low_count_client();
  cs.user = "alice";
  cs.password = &password;
  Client client(std::move(cs));
  std::string out;
  // A call out of order fails without harming the client: after these two, first_message still
  // works. A second first_message does not, as one Client serves one exchange.
  EXPECT_EQ(client.final_message("r=x", &out).reason(), KXRC_UNEXPECTED_ERROR);
  EXPECT_EQ(client.verify_server("v=x").reason(), KXRC_UNEXPECTED_ERROR);
  ASSERT_TRUE(client.first_message(&out).ok());
  EXPECT_EQ(client.first_message(&out).reason(), KXRC_UNEXPECTED_ERROR);
}

TEST(Scram, NoncesAreFreshAndPrintable) {
  Secret password("pencil");
  std::string seen;
  for (int i = 0; i < 2; ++i) {
    ClientSettings cs = low_count_client();
    cs.user = "alice";
    cs.password = &password;
    Client client(std::move(cs));
    std::string first;
    ASSERT_TRUE(client.first_message(&first).ok());
    ASSERT_EQ(first.rfind("n,,n=alice,r=", 0), 0u);
    // "n,,n=alice,r=" is 13 characters, so the rest of the message is the nonce.
    std::string nonce = first.substr(13);
    EXPECT_EQ(nonce.size(), 32u);  // 24 random bytes in base64
    // A comma ends an attribute in SCRAM, so one inside the nonce would cut it short.
    EXPECT_EQ(nonce.find(','), std::string::npos);
    EXPECT_NE(nonce, seen);
    seen = nonce;
  }
}

// The cases run in order on one cache. "pencil" is computed once and then found; "crayon", with
// the same user and salt, must be computed, so the password counts in the lookup; and "pencil" is
// still there afterwards.
TEST(Scram, CacheSavesPbkdf2ForTheSameCredentialsOnly) {
  Users users;
  users.verifiers["alice"] = verifier_of("pencil", "saltsaltsalt");
  SaltedPasswordCache cache(2);
  struct Case {
    const char* password;
    bool computed;
    bool ok;
  } cases[] = {
      {"pencil", true, true},
      {"pencil", false, true},
      {"crayon", true, false},
      {"pencil", false, true},
  };
  for (const Case& c : cases) {
    Secret password(c.password);
    ClientSettings cs = low_count_client();
    cs.user = "alice";
    cs.password = &password;
    cs.cache = &cache;
    Client client(std::move(cs));
    Server server(server_settings(&users));
    std::string m1, m2, m3, m4;
    ASSERT_TRUE(client.first_message(&m1).ok());
    ASSERT_TRUE(server.first_message(m1, &m2).ok());
    // Succeeds for the wrong password too: the client cannot tell, and it is the server that
    // refuses the proof.
    ASSERT_TRUE(client.final_message(m2, &m3).ok());
    EXPECT_EQ(client.computed_salted_password(), c.computed) << c.password;
    EXPECT_EQ(server.final_message(m3, &m4).ok(), c.ok) << c.password;
  }
  // A new salt (the password was changed) is a miss, not a stale hit.
  users.verifiers["alice"] = verifier_of("pencil", "othersaltsalt");
  Secret password("pencil");
  ClientSettings cs = low_count_client();
  cs.user = "alice";
  cs.password = &password;
  cs.cache = &cache;
  // A salted password made with the old salt would give a wrong proof, so a verified login shows
  // that the new salt was used.
  Outcome o = exchange(std::move(cs), server_settings(&users));
  EXPECT_TRUE(o.client_verified) << o.client.text();
  cache.clear();
  Secret found;
  // Asks for the very parameters of the login just made, so a miss can be put down to clear().
  EXPECT_FALSE(cache.find("alice", password, "othersaltsalt", 4096, &found));
}

// A server that asks for fewer iterations than the client accepts, or for
// parameters the client's check refuses, gets no proof: the client fails
// before it derives anything from the password.
TEST(Scram, ClientRefusesParametersBeforeAnyProof) {
  Users users;
  // 5000 lies between kMinIterations and the client's default, so the cases can put the client's
  // minimum below, at and just above it.
  users.verifiers["alice"] = verifier_of("pencil", "saltsaltsalt", 5000);
  struct Case {
    int min_iterations;
    bool check_refuses;
    bool ok;
    const char* error;
  } cases[] = {
      {4096, false, true, ""},
      {5000, false, true, ""},
      {5001, false, false,
       "the queue manager asks for 5000 PBKDF2 iterations, fewer than the "
       "5001 this client accepts"},
      {kDefaultIterations, false, false,
       "the queue manager asks for 5000 PBKDF2 iterations, fewer than the "
       "100000 this client accepts"},
      {4096, true, false, "not the salt seen before"},
  };
  for (const Case& c : cases) {
    Secret password("pencil");
    ClientSettings cs;
    cs.user = "alice";
    cs.password = &password;
    cs.min_iterations = c.min_iterations;
    std::string seen_salt;
    int seen_iterations = 0;
    // Called with what the server asked for. A status that is not ok makes final_message fail, and
    // its text comes first in the error the caller sees.
    cs.check_parameters = [&](std::string_view salt, int iterations) {
      seen_salt = std::string(salt);
      seen_iterations = iterations;
      return c.check_refuses ? Status::error(KXRC_NOT_AUTHORIZED,
                                             "not the salt seen before")
                             : Status();
    };
    Client client(std::move(cs));
    Server server(server_settings(&users));
    std::string m1, m2, m3;
    ASSERT_TRUE(client.first_message(&m1).ok());
    ASSERT_TRUE(server.first_message(m1, &m2).ok());
    Status st = client.final_message(m2, &m3);
    EXPECT_EQ(st.ok(), c.ok) << c.min_iterations << ": " << st.text();
    if (c.ok) {
      // After success the client gives out the decoded salt and the count, so that a caller can
      // remember them and compare next time.
      EXPECT_EQ(client.salt(), "saltsaltsalt");
      EXPECT_EQ(client.iterations(), 5000);
      continue;
    }
    // A count that is valid but below this client's own minimum is a refusal of the login. One
    // below kMinIterations, like the 4095 further up, is a protocol error instead.
    EXPECT_EQ(st.reason(), KXRC_NOT_AUTHORIZED);
    EXPECT_EQ(st.text().rfind(c.error, 0), 0u) << st.text();
    EXPECT_TRUE(m3.empty()) << "no proof";
    EXPECT_FALSE(client.computed_salted_password());
  }
  // The default refuses the RFC's own minimum.
  Secret password("pencil");
  // min_iterations is left alone on purpose, so the default of 100000 applies against a verifier
  // of 4096.
  ClientSettings cs;
  cs.user = "alice";
  cs.password = &password;
  users.verifiers["alice"] = verifier_of("pencil", "saltsaltsalt");
  Outcome o = exchange(std::move(cs), server_settings(&users));
  EXPECT_FALSE(o.client_verified);
  EXPECT_NE(o.client.text().find("fewer than the 100000"), std::string::npos)
      << o.client.text();
}

TEST(ScramVerifier, TextFormRoundTrips) {
  Secret password("pencil");
  Verifier made;
  ASSERT_TRUE(make_verifier(password, kMinIterations, &made).ok());
  EXPECT_EQ(made.salt.size(), kSaltSize);
  Verifier again;
  ASSERT_TRUE(make_verifier(password, kMinIterations, &again).ok());
  // Each call draws a new salt, so one password gives different stored keys each time and equal
  // passwords cannot be spotted in the store.
  EXPECT_NE(made.salt, again.salt);
  EXPECT_NE(made.stored_key, again.stored_key);

  std::string text = format_verifier(made);
  EXPECT_EQ(text.rfind("SCRAM-SHA-256$4096:", 0), 0u) << text;
  EXPECT_EQ(text.find("pencil"), std::string::npos);
  Verifier parsed;
  Status st = parse_verifier(text, &parsed);
  ASSERT_TRUE(st.ok()) << st.text();
  EXPECT_EQ(parsed.iterations, made.iterations);
  EXPECT_EQ(parsed.salt, made.salt);
  EXPECT_EQ(parsed.stored_key, made.stored_key);
  EXPECT_EQ(parsed.server_key, made.server_key);

  // The RFC 7677 user's keys, as other SCRAM servers store them.
  Verifier rfc = verifier_of("pencil", rfc_salt(), 4096);
  // Fixes the layout with known values: count, salt, stored key, server key. The round trip above
  // would still pass if writing and reading both swapped the two keys.
  EXPECT_EQ(format_verifier(rfc),
            "SCRAM-SHA-256$4096:W22ZaJ0SNY7soEsUEjb6gQ==$"
            "WG5d8oPm3OtcPnkdi4Uo7BkeZkBFzpcXkuLmtbsT4qY=:"
            "wfPLwcE6nTWhTAmQ7tl2KeoiWGPlZqQxSrmfPwDl2dU=");
}

TEST(ScramVerifier, DamagedTextsAreRefused) {
  const std::string key = base64_encode(std::string(32, 'k'));
  const std::string salt = base64_encode("saltsaltsalt");
  const std::string good = "SCRAM-SHA-256$4096:" + salt + "$" + key + ":" + key;
  Verifier v;
  // The undamaged text has to parse first; otherwise the refusals below could have some other
  // cause.
  ASSERT_TRUE(parse_verifier(good, &v).ok());
  for (const std::string& bad : {
           // Spelled as std::string so that the braces hold one type throughout; a bare literal
           // among the strings would keep the loop's list type from being deduced.
           std::string(""),
           "SCRAM-SHA-1$4096:" + salt + "$" + key + ":" + key,
           "SCRAM-SHA-256$4096:" + salt + "$" + key,
           "SCRAM-SHA-256$4096:" + salt + "$" + key + ":" + key + ":" + key,
           "SCRAM-SHA-256$4096:" + salt + "$" + key + ":" + key + "$",
           "SCRAM-SHA-256$100:" + salt + "$" + key + ":" + key,
           "SCRAM-SHA-256$x:" + salt + "$" + key + ":" + key,
           "SCRAM-SHA-256$4096:$" + key + ":" + key,
           "SCRAM-SHA-256$4096:" + base64_encode("short") + "$" + key + ":" +
               key,
           "SCRAM-SHA-256$4096:" + salt + "$" + base64_encode("k") + ":" + key,
           "SCRAM-SHA-256$4096:" + salt + "$" + key + ":" + key + "=",
       }) {
    Status st = parse_verifier(bad, &v);
    EXPECT_EQ(st.reason(), KXRC_UNEXPECTED_ERROR) << bad;
    // The stored keys are secret as well, so the error must not quote the text it could not read.
    EXPECT_EQ(st.text().find(key), std::string::npos) << st.text();
  }
}

TEST(ScramVerifier, PasswordsAndCountsFollowTheRule) {
  struct Case {
    // The zero-byte case gives its length, 4 + 1 + 4 = 9, as a plain literal would end at the
    // zero. \xc3\xa4 is one letter in UTF-8: bytes above 0x7f are allowed, control characters and
    // 0x7f are not.
    std::string password;
    int iterations;
    bool ok;
  } cases[] = {
      {"p", kMinIterations, true},
      {std::string(kMaxPasswordLength, 'p'), kMinIterations, true},
      {"", kMinIterations, false},
      {std::string(kMaxPasswordLength + 1, 'p'), kMinIterations, false},
      {"pass\tword", kMinIterations, false},
      {"pass\x7fword", kMinIterations, false},
      {std::string("pass\0word", 9), kMinIterations, false},
      {"p\xc3\xa4ss", kMinIterations, true},
      {"pencil", kMinIterations - 1, false},
      {"pencil", kMaxIterations + 1, false},
  };
  for (const Case& c : cases) {
    Secret password(c.password);
    Verifier v;
    Status st = make_verifier(password, c.iterations, &v);
    EXPECT_EQ(st.ok(), c.ok) << c.password.size() << " " << c.iterations;
    if (!c.ok) {
      EXPECT_EQ(st.reason(), KXRC_NOT_AUTHORIZED);
      // An empty string is found in any text, so the check would fail for the empty password
      // whatever the message said.
      if (!c.password.empty()) {
        EXPECT_EQ(st.text().find(c.password), std::string::npos);
      }
    }
  }
}

}  // namespace
}  // namespace kx::security::scram
