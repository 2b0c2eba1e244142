// Reading a new password from a pipe and from a real pseudo-terminal.
#include "security/password_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>

namespace kx::security {
namespace {

// A pipe holding `text`, closed for writing: [0] to read.
int pipe_with(const std::string& text) {
  // The text is written before anyone reads, so it has to fit in the pipe's buffer. The longest
  // input here is 2007 bytes: 2000 letters, a newline, and "after" with its own newline.
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  EXPECT_EQ(write(fds[1], text.data(), text.size()),
            static_cast<ssize_t>(text.size()));
  // With the write end closed, a reader gets end of file after the text. The case without a
  // newline and rest_of both depend on that.
  close(fds[1]);
  return fds[0];
}

std::string rest_of(int fd) {
  std::string rest;
  char buffer[256];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
    rest.append(buffer, static_cast<size_t>(n));
  }
  return rest;
}

TEST(PasswordInput, OneLineFromAPipe) {
  // The last column shows how much input was consumed. Exactly one line goes, even when it is
  // refused: after 2000 letters the reader still finds the following line whole.
  struct Case {
    std::string input;
    bool ok;
    const char* password;  // or the error text
    const char* rest;
  } cases[] = {
      {"pencil\nnext answer\n", true, "pencil", "next answer\n"},
      {"pencil", true, "pencil", ""},
      {"pen cil \r\n", true, "pen cil ", ""},
      {"\nsecond\n", false, "no password given", "second\n"},
      {"", false, "no password given", ""},
      {"pen\tcil\n", false, "the password holds a control character", ""},
      {std::string(2000, 'p') + "\nafter\n", false,
       "the password is longer than 1024 bytes", "after\n"},
  };
  for (const Case& c : cases) {
    int fd = pipe_with(c.input);
    Secret out("stale");
    // The flag that makes a terminal ask twice is set here too, yet a pipe gives up only one line,
    // so the next answer stays for the caller.
    Status st = read_password(fd, "Password: ", true, &out);
    EXPECT_EQ(st.ok(), c.ok) << st.text();
    if (c.ok) {
      EXPECT_EQ(out.view(), c.password);
    } else {
      EXPECT_EQ(st.reason(), KXRC_NOT_AUTHORIZED);
      EXPECT_EQ(st.text(), c.password);
      EXPECT_TRUE(out.empty());
    }
    EXPECT_EQ(rest_of(fd), c.rest);
    close(fd);
  }
}

// What the terminal shows until `wanted` appears (or `ms` pass without
// output).
std::string screen_until(int master, const std::string& wanted, int ms = 5000) {
  std::string shown;
  char buffer[256];
  struct pollfd p = {master, POLLIN, 0};
  // The timeout applies to each wait, not to the whole call, so any output starts it again.
  while (shown.find(wanted) == std::string::npos && poll(&p, 1, ms) > 0) {
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    shown.append(buffer, static_cast<size_t>(n));
  }
  return shown;
}

void type(int master, const std::string& text) {
  // A failed assertion here returns from this helper only; the calling test goes on.
  ASSERT_EQ(write(master, text.data(), text.size()),
            static_cast<ssize_t>(text.size()));
}

TEST(PasswordInput, FromATerminalWithoutEcho) {
  struct Case {
    const char* first;
    const char* second;
    bool ok;
  } cases[] = {
      {"tr0ub4dor\n", "tr0ub4dor\n", true},
      {"tr0ub4dor\n", "tr0ub4dox\n", false},
  };
  for (const Case& c : cases) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct termios before;
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    ASSERT_TRUE(before.c_lflag & ECHO);
    Secret out;
    // read_password blocks until a line is typed, so it runs on its own thread while this one
    // plays the person at the master side.
    auto reading = std::async(std::launch::async, [&] {
      return read_password(slave, "New password: ", true, &out);
    });
    // Typed as a person would: after each prompt, once echo is off.
    std::string shown = screen_until(master, "New password: ");
    type(master, c.first);
    shown += screen_until(master, "Again: ");
    type(master, c.second);
    // Waiting for the result also ends the other thread's use of out, which makes it fine to read
    // below.
    Status st = reading.get();
    // This text isn't expected, so the call gathers whatever output remains and returns after 100
    // ms of silence.
    shown += screen_until(master, "(nothing more)", 100);
    EXPECT_EQ(st.ok(), c.ok) << st.text();
    if (c.ok) {
      EXPECT_EQ(out.view(), "tr0ub4dor");
    } else {
      EXPECT_EQ(st.text(), "the two passwords differ");
    }
    EXPECT_NE(shown.find("New password: "), std::string::npos) << shown;
    EXPECT_NE(shown.find("Again: "), std::string::npos) << shown;
    // The searched text is the beginning shared by both passwords, so an echo of either one would
    // be found.
    EXPECT_EQ(shown.find("tr0ub4do"), std::string::npos) << shown;
    struct termios after;
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_TRUE(after.c_lflag & ECHO);  // restored
    close(slave);
    close(master);
  }
}

}  // namespace
}  // namespace kx::security
