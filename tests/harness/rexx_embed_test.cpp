// The harness itself: programs run, callbacks see the program's variables,
// standard output is captured, and unknown functions are errors.

#include "rexx_embed.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace zeph_test {
namespace {

// Fetches a variable of the calling program through the variable pool.
std::string fetch(const char* name, unsigned long* code) {
  // Zeroing the block leaves shvnext null, so the request is this one alone, and shvvalue.strptr
  // null, which asks the interpreter to allocate the value's buffer.
  SHVBLOCK block;
  memset(&block, 0, sizeof block);
  char name_copy[64];
  snprintf(name_copy, sizeof name_copy, "%s", name);
  block.shvname.strptr = name_copy;
  block.shvname.strlength = strlen(name_copy);
  block.shvnamelen = block.shvname.strlength;
  // The symbolic form treats the name as REXX source would, upper-casing it, so "x" finds the
  // program's X.
  block.shvcode = RXSHV_SYFET;
  *code = RexxVariablePool(&block);
  std::string value;
  // A buffer came back from the interpreter: its text is copied by length, since it need not end
  // in a NUL, and the buffer is then released with RexxFreeMemory.
  if (block.shvvalue.strptr != nullptr) {
    value.assign(block.shvvalue.strptr, block.shvvalue.strlength);
    RexxFreeMemory(block.shvvalue.strptr);
  }
  return value;
}

// Sets a variable of the calling program, the counterpart of fetch. Names and values are cut to 63
// bytes by the local copies.
void store(const char* name, const char* value) {
  SHVBLOCK block;
  memset(&block, 0, sizeof block);
  char name_copy[64];
  char value_copy[64];
  snprintf(name_copy, sizeof name_copy, "%s", name);
  snprintf(value_copy, sizeof value_copy, "%s", value);
  block.shvname.strptr = name_copy;
  block.shvname.strlength = strlen(name_copy);
  block.shvnamelen = block.shvname.strlength;
  block.shvvalue.strptr = value_copy;
  block.shvvalue.strlength = strlen(value_copy);
  block.shvvaluelen = block.shvvalue.strlength;
  block.shvcode = RXSHV_SYSET;
  RexxVariablePool(&block);
}

TEST(RexxEmbed, CallbackSeesAndSetsTheProgramsVariables) {
  std::string seen;
  // Starts at a value other than 0, so the check below fails if the fetch never ran.
  unsigned long code = 99;
  RexxRun run = run_rexx(
      "x = 'forty two'\n"
      "v = TESTFN('a', , 'c')\n"
      "return v'|'y",
      [&](RexxCall& call) {
        seen = fetch("x", &code);
        store("y", "set inside");
        // A failed ASSERT here leaves only the lambda, but it keeps the next line from indexing
        // past the arguments. The omitted second one is "", so 'a', "" and 'c' join to "ac".
        ASSERT_EQ(call.args.size(), 3u);
        call.result = call.args[0] + call.args[1] + call.args[2];
      });
  EXPECT_EQ(run.start_code, 0);
  EXPECT_TRUE(run.has_result);
  EXPECT_EQ(run.result, "ac|set inside");
  EXPECT_EQ(run.calls, 1);
  EXPECT_EQ(seen, "forty two");
  EXPECT_EQ(code, 0u);
}

TEST(RexxEmbed, CapturesStandardOutputOfProgramAndCallback) {
  RexxRun run = run_rexx(
      "say 'before'\n"
      "call TESTFN\n"
      "say 'after'\n",
      [](RexxCall&) {
        // One line written in two pieces through C stdio must land between the two SAY lines, so
        // the order across both writers is checked too.
        fputs("from C++ ", stdout);
        fputs("line\n", stdout);
      });
  EXPECT_EQ(run.start_code, 0);
  EXPECT_EQ(run.output, "before\nfrom C++ line\nafter\n");
  EXPECT_EQ(split_lines(run.output).size(), 3u);
}

TEST(RexxEmbed, UnknownFunctionIsErrorNotCommand) {
  RexxRun run = run_rexx("call NOSUCHFUNCTIONANYWHERE\nsay 'not reached'",
                         RexxRunOptions{});
  EXPECT_EQ(run.start_code, -43);
  EXPECT_EQ(run.output, "");
}

TEST(RexxEmbed, FunctionsAreRemovedAfterTheRun) {
  RexxRun first = run_rexx("call TESTFN", [](RexxCall&) {});
  EXPECT_EQ(first.start_code, 0);
  // Same program, nothing registered: TESTFN would still be found if the first run had left it
  // behind.
  RexxRun second = run_rexx("call TESTFN", RexxRunOptions{});
  EXPECT_EQ(second.start_code, -43);
}

TEST(RexxEmbed, ThrowingCallbackEndsTheProgramWithError40) {
  RexxRun run = run_rexx("call TESTFN\nsay 'not reached'",
                         [](RexxCall&) { throw std::runtime_error("broken"); });
  EXPECT_EQ(run.start_code, -40);
  EXPECT_EQ(run.callback_error, "broken");
  EXPECT_EQ(run.output, "");
}

// Returns its single argument doubled: "ab" gives "abab". On entry returned->strlength is the
// buffer's capacity, on return the result's length. With a 256-byte buffer the argument may have
// at most 127 bytes, as snprintf also needs room for its NUL.
APIRET APIENTRY native_double(PCSZ, ULONG argc, PRXSTRING argv, PCSZ,
                              PRXSTRING returned) {
  if (argc != 1) return 40;
  returned->strlength =
      snprintf(returned->strptr, returned->strlength, "%.*s%.*s",
               static_cast<int>(argv[0].strlength), argv[0].strptr,
               static_cast<int>(argv[0].strlength), argv[0].strptr);
  return 0;
}

TEST(RexxEmbed, NativeFunctionsAndArgumentAndLongResult) {
  RexxRunOptions options;
  options.native_functions.push_back({"NATIVEDOUBLE", native_double});
  // 1000 bytes exceed the 256-byte return buffer the interpreter supplies, so this covers a result
  // that needs larger storage.
  options.functions.push_back(
      {"LONGRESULT", [](RexxCall& call) { call.result.assign(1000, 'z'); }});
  options.argument = "ab";
  RexxRun run = run_rexx(
      "parse arg word\n"
      "return nativedouble(word) length(longresult())",
      options);
  EXPECT_EQ(run.start_code, 0);
  EXPECT_EQ(run.result, "abab 1000");
}

TEST(RexxEmbed, QuotingHelpers) {
  EXPECT_EQ(rexx_quote("it's"), "'it''s'");
  // The explicit length keeps the NUL and the byte after it, which a plain C string would lose.
  EXPECT_EQ(hex_literal(std::string("a\0\xff", 3)), "'6100FF'x");
  EXPECT_EQ(hex_literal(""), "''");
  RexxRun run = run_rexx("return c2x(" + hex_literal(std::string("\0z", 2)) +
                             ") || " + rexx_quote("'q'"),
                         RexxRunOptions{});
  EXPECT_EQ(run.result, "007A'q'");
}

}  // namespace
}  // namespace zeph_test
