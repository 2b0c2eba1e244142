// The codes and message ids the platform gives, their texts and their
// documentation stay in step: every KXRC_* constant of kx.h and every
// command-server reason has a text in the one table and a row in docs/, and
// every message id the command server writes is catalogued and documented.
#include "common/reasons.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "command/messages.h"

namespace kx {
namespace {

// Compares the tables compiled into the program with the source tree and the documents, both read
// as plain text below KX_SOURCE_DIR. Regular expressions collect the constants and message ids
// from the sources, and each one is then looked up in its table and its document. An addition made
// in one place alone therefore fails here.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  // A function that returns a value cannot use ASSERT, so an unreadable file is recorded as a
  // failure and an empty text is returned.
  EXPECT_TRUE(in) << "cannot read " << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string source(const std::string& relative) {
  return read_file(std::string(KX_SOURCE_DIR) + "/" + relative);
}

// Whether `doc` shows `code` as a table cell: "| 2053 |".
bool documents_code(const std::string& doc, int32_t code) {
  // The bars on both sides keep a code from matching inside a longer number.
  return doc.find("| " + std::to_string(code) + " |") != std::string::npos;
}

TEST(Reasons, EveryInterfaceCodeHasATextAndIsDocumented) {
  const std::string header = source("kx/include/kx/kx.h");
  const std::string doc = source("docs/kx-interface.md");
  // Captures the name and the decimal value. The expression and the text are named variables
  // because the iterator refers to both while it runs.
  const std::regex define(R"(#define (KXRC_\w+) (\d+))");
  int seen = 0;
  for (std::sregex_iterator it(header.begin(), header.end(), define), end;
       it != end; ++it, ++seen) {
    const std::string name = (*it)[1];
    const int32_t code = std::stoi((*it)[2]);
    ASSERT_NE(reasons::text(code), nullptr) << name;
    // The code for success needs a text but no row in the document.
    if (code != KXRC_NONE) {
      EXPECT_TRUE(documents_code(doc, code)) << name;
    }
  }
  // Without a lower bound, a header whose layout no longer matched the pattern would give no
  // matches and pass unnoticed.
  EXPECT_GT(seen, 40);
}

TEST(Reasons, TableIsOrderedAndEveryCommandReasonIsDocumented) {
  const std::string doc = source("docs/kxsc.md");
  size_t count = 0;
  const reasons::Entry* table = reasons::table(&count);
  for (size_t i = 0; i < count; ++i) {
    EXPECT_NE(std::string(table[i].text), "") << table[i].name;
    if (i > 0) {
      // Strictly rising codes also rule out duplicates.
      EXPECT_LT(table[i - 1].code, table[i].code) << table[i].name;
    }
    // Codes below 3000 are not looked for in this document.
    if (table[i].code >= 3000) {
      EXPECT_NE(doc.find(std::to_string(table[i].code)), std::string::npos)
          << table[i].name;
    }
  }
  char buffer[64];
  EXPECT_STREQ(reasons::describe(KXRC_Q_FULL, buffer, sizeof buffer),
               "2053 (queue full)");
  EXPECT_STREQ(reasons::describe(9999, buffer, sizeof buffer),
               "9999 (unknown reason)");
}

TEST(MessageIds, EveryIdWrittenIsCataloguedAndDocumented) {
  size_t count = 0;
  const command::MessageId* ids = command::message_ids(&count);
  std::set<std::string> catalogue;
  for (size_t i = 0; i < count; ++i) {
    // The second member is false when the id was already in the set, which reveals a duplicate.
    EXPECT_TRUE(catalogue.insert(ids[i].id).second) << ids[i].id;
    if (i > 0) {
      EXPECT_LT(std::string(ids[i - 1].id), ids[i].id);
    }
  }
  // Matches an id only as a complete quoted literal, such as "KX0308E".
  const std::regex literal("\"(KX[0-9]{4}[IWE])\"");
  std::set<std::string> written;
  // Looks at the directory's direct entries and does not go down into subdirectories.
  for (const auto& entry : std::filesystem::directory_iterator(
           std::string(KX_SOURCE_DIR) + "/kx/command")) {
    const std::string text = read_file(entry.path().string());
    for (std::sregex_iterator it(text.begin(), text.end(), literal), end;
         it != end; ++it) {
      written.insert((*it)[1]);
    }
  }
  const std::string doc = source("docs/kxsc.md");
  for (const std::string& id : written) {
    // The two loops compare the sets in both directions, so a mismatch is reported with the id and
    // the side it is missing from.
    EXPECT_EQ(catalogue.count(id), 1u) << id << " is written but not listed";
  }
  for (const std::string& id : catalogue) {
    EXPECT_EQ(written.count(id), 1u) << id << " is listed but never written";
    EXPECT_NE(doc.find("| " + id + " |"), std::string::npos) << id;
  }
}

}  // namespace
}  // namespace kx
