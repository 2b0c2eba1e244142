// Bindings access by peer credentials, with real local accounts that the
// test creates (it runs as root) and real Unix-socket connections from
// processes running as them.
#include "security/peer.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace kx::security {
namespace {

// Tries a few times: another test adding an account at the same moment
// holds the lock on the account files for a while.
bool run(const std::string& command) {
  // A command that keeps failing is tried ten times with 200 ms after each, so false comes back
  // after two seconds or more.
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
    usleep(200 * 1000);
  }
  return false;
}

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping leaves SetUp but TearDown still runs, as it does after a failed assertion. The
    // defaults of listener_, dir_ and created_ tell it what there is to undo.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create accounts";
    // The process id keeps the account names of test runs going on at the same time apart.
    const std::string tag = std::to_string(getpid());
    group_ = "kxsecg" + tag;
    member_ = "kxsecm" + tag;
    outsider_ = "kxseco" + tag;
    ASSERT_TRUE(run("groupadd " + group_));
    // Set as soon as the first account change has succeeded, so that a failure further down still
    // gets cleaned up.
    created_ = true;
    // The member gets the group as a supplementary one, not as its primary group. The credentials
    // must therefore carry the whole group list for the test to find it.
    ASSERT_TRUE(
        run("useradd -M -N -s /usr/sbin/nologin -G " + group_ + " " + member_));
    ASSERT_TRUE(run("useradd -M -N -s /usr/sbin/nologin " + outsider_));
    ASSERT_TRUE(group_id(group_, &gid_).ok());

    char dir[] = "/tmp/kx-peer-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    // mkdtemp makes the directory 0700, which would keep the other accounts from reaching the
    // socket. 0711 lets them pass through without listing it.
    ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0);
    address_.sun_family = AF_UNIX;
    std::string path = dir_ + "/s";
    // address_ starts zeroed and the last byte is never written, so the path stays terminated.
    std::strncpy(address_.sun_path, path.c_str(), sizeof address_.sun_path - 1);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address_),
                   sizeof address_),
              0);
    ASSERT_EQ(chmod(path.c_str(), 0777), 0);  // the test's accounts connect
    ASSERT_EQ(listen(listener_, 4), 0);
  }
  void TearDown() override {
    if (listener_ >= 0) close(listener_);
    if (!dir_.empty()) run("rm -rf '" + dir_ + "'");
    if (created_) {
      // Results are ignored on purpose: if SetUp stopped halfway, one of the accounts may not
      // exist, and the others must still be removed.
      run("userdel " + member_);
      run("userdel " + outsider_);
      run("groupdel " + group_);
    }
  }

  // The credentials the kernel records for a process running as `user`
  // ("" for this process, root) that connects to the listener.
  PeerCredentials connect_as(const std::string& user) {
    // The child takes on the user's identity and connects while the parent accepts. The child may
    // be gone before accept returns; the connection waits in the listener's queue, with the
    // credentials recorded at connect.
    pid_t child = fork();
    if (child == 0) {
      if (!user.empty()) {
        struct passwd* pw = getpwnam(user.c_str());
        // The order matters. Setting the groups and the gid needs root, which setuid gives up for
        // good, so it comes last.
        if (pw == nullptr || initgroups(user.c_str(), pw->pw_gid) != 0 ||
            setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) {
          _exit(2);
        }
      }
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      // Exit status 3 means the connection failed, and 2 above means the identity could not be
      // taken on. The parent accepts only 0.
      _exit(connect(fd, reinterpret_cast<sockaddr*>(&address_),
                    sizeof address_) == 0
                ? 0
                : 3);
    }
    int fd = accept(listener_, nullptr, nullptr);
    EXPECT_GE(fd, 0);
    PeerCredentials cred;
    Status st = peer_credentials(fd, &cred);
    EXPECT_TRUE(st.ok()) << st.text();
    close(fd);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << user;
    return cred;
  }

  uid_t uid_of(const std::string& user) {
    // The account must exist, because the result of getpwnam is used directly.
    return getpwnam(user.c_str())->pw_uid;
  }

  std::string group_, member_, outsider_, dir_;
  gid_t gid_ = 0;
  bool created_ = false;
  int listener_ = -1;
  sockaddr_un address_ = {};
};

TEST_F(PeerTest, TheKernelsCredentialsDecide) {
  PeerCredentials root = connect_as("");
  PeerCredentials member = connect_as(member_);
  PeerCredentials outsider = connect_as(outsider_);
  EXPECT_EQ(root.uid, 0u);
  EXPECT_EQ(member.uid, uid_of(member_));
  // gid_ is a supplementary group of the member, so finding it shows that the list holds more than
  // the primary group.
  EXPECT_NE(std::find(member.groups.begin(), member.groups.end(), gid_),
            member.groups.end());
  EXPECT_EQ(std::find(outsider.groups.begin(), outsider.groups.end(), gid_),
            outsider.groups.end());

  std::map<std::string, Role> table = {{member_, Role::monitor}};
  // The lambda refers to table and doesn't copy it, so table must outlive the lookup.
  RoleLookup users = [&table](const std::string& name, Role* out) {
    auto it = table.find(name);
    if (it == table.end()) return false;
    *out = it->second;
    return true;
  };
  RoleLookup nobody = [](const std::string&, Role*) { return false; };
  const std::string m_uid = "uid " + std::to_string(member.uid);
  const std::string o_uid = "uid " + std::to_string(outsider.uid);
  const std::string gid = "gid " + std::to_string(gid_);
  // The peer is compared with the owner first, then with the granted group, then looked up as a
  // user. For example, the member with owner 0, the group granted and a table entry gets role
  // monitor without owner rights. Root with another owner and no membership is refused like anyone
  // else.
  struct Case {
    const char* name;
    const PeerCredentials* peer;
    uid_t owner;
    bool group;
    const RoleLookup* lookup;
    // This and the role are compared only in rows that are allowed; in refused rows they are just
    // fillers.
    bool owner_rights;
    Role role;
    std::string error;  // "" when allowed
  } cases[] = {
      {"root owns it", &root, 0, false, &nobody, true, Role::admin, ""},
      {"a service account owns it", &member, member.uid, false, &nobody, true,
       Role::admin, ""},
      {"member with a user", &member, 0, true, &users, false, Role::monitor,
       ""},
      {"member without a user", &member, 0, true, &nobody, false, Role::admin,
       "bindings: " + m_uid + " (" + member_ + ") holds " + gid +
           " but is not a user of the queue manager"},
      {"outsider", &outsider, 0, true, &users, false, Role::admin,
       "bindings: " + o_uid + " does not hold the granted group " + gid},
      {"no group granted", &member, 0, false, &users, false, Role::admin,
       "bindings: " + m_uid +
           " is not the queue manager's owner, and no group is granted the "
           "bindings"},
      {"root is not special", &root, member.uid, true, &users, false,
       Role::admin, "bindings: uid 0 does not hold the granted group " + gid},
  };
  for (const Case& c : cases) {
    BindingsAccess access;
    // Left empty, this means no group was granted, which has an error text different from that of
    // a group the peer lacks.
    std::optional<gid_t> group;
    if (c.group) group = gid_;
    Status st =
        decide_bindings_access(*c.peer, c.owner, group, *c.lookup, &access);
    if (c.error.empty()) {
      // The access is looked at only after success, so a refusal has to stop the test here.
      ASSERT_TRUE(st.ok()) << c.name << ": " << st.text();
      EXPECT_EQ(access.owner, c.owner_rights) << c.name;
      EXPECT_EQ(access.role, c.role) << c.name;
      EXPECT_FALSE(access.user.empty()) << c.name;
    } else {
      EXPECT_EQ(st.reason(), KXRC_NOT_AUTHORIZED) << c.name;
      EXPECT_EQ(st.text(), c.error) << c.name;
    }
  }
  BindingsAccess access;
  // The loop only checks that some name was given. For a peer let in through the group it must be
  // the account's own name.
  ASSERT_TRUE(decide_bindings_access(member, 0, gid_, users, &access).ok());
  EXPECT_EQ(access.user, member_);
}

TEST_F(PeerTest, GroupsAreFoundByName) {
  gid_t gid = 0;
  EXPECT_TRUE(group_id(group_, &gid).ok());
  EXPECT_EQ(gid, gid_);
  Status st = group_id("kxsec-no-such-group", &gid);
  EXPECT_EQ(st.text(), "bindings: there is no group kxsec-no-such-group");
  // A pipe is not a socket, so there is no peer for the kernel to report and the call must fail.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  PeerCredentials cred;
  EXPECT_EQ(peer_credentials(fds[0], &cred).reason(), KXRC_UNEXPECTED_ERROR);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace kx::security
