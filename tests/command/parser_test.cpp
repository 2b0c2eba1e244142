// The KXSC parser, as a table of command texts and what they must give.
#include "command/parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "command/keywords.h"
#include "common/reasons.h"

namespace kx::command {
namespace {

// A compact, deterministic rendering of a parsed command.
std::string render(const Command& c) {
  // The verb's numeric value indexes this array, so the strings must stand in the order of the
  // enumerators. A verb added to the enum needs its string at the same position here, or the
  // rendering names the wrong verb or reads past the end.
  static const char* kVerbs[] = {"DEFINE",  "ALTER", "DELETE", "CLEAR",
                                 "DISPLAY", "PING",  "RESET"};
  // Indexed by the object's numeric value in the same way, so this order is tied to the object
  // enum too.
  static const char* kObjects[] = {"QLOCAL", "QMODEL", "QUEUE", "QSTATUS",
                                   "QMGR",   "QSTATS", "CONN"};
  std::string out = kVerbs[static_cast<int>(c.verb)];
  out += ' ';
  out += kObjects[static_cast<int>(c.object)];
  // The queue manager commands carry no name, so ALTER QMGR and DISPLAY QMGR render without
  // parentheses.
  if (!c.name.empty()) out += "(" + c.name + ")";
  // The name keeps its asterisk and the flag is shown beside it: app.* gives "(APP.*) generic".
  // Quoting does not switch this off, as 'm*' gives "(m*) generic".
  if (c.generic) out += " generic";
  if (c.like) out += " like=" + *c.like;
  // Only the positive form leaves a trace. NOREPLACE renders exactly like a command that says
  // nothing about replacing, and NOPURGE behaves the same way further down.
  if (c.replace) out += " replace";
  // The brackets make an empty description visible: DESCR() gives "descr=[]", while a command
  // without DESCR gives nothing. From here on the fields come out in a fixed order, whatever order
  // the command used, so DESCR written last still renders ahead of maxdepth.
  if (c.description) out += " descr=[" + *c.description + "]";
  if (c.max_depth) out += " maxdepth=" + std::to_string(*c.max_depth);
  if (c.max_msg_length) out += " maxmsgl=" + std::to_string(*c.max_msg_length);
  if (c.default_priority) {
    out += " defprty=" + std::to_string(*c.default_priority);
  }
  // The first test asks whether the keyword was given at all and the second reads its value. Using
  // the value alone would make an explicit no look the same as an omitted keyword.
  if (c.default_persistent) {
    out += std::string(" defpsist=") + (*c.default_persistent ? "yes" : "no");
  }
  // The words on and off belong to this rendering only. The command language takes ENABLED and
  // DISABLED here, and PUT(ON) is listed below as an invalid value.
  if (c.put_enabled)
    out += std::string(" put=") + (*c.put_enabled ? "on" : "off");
  if (c.get_enabled)
    out += std::string(" get=") + (*c.get_enabled ? "on" : "off");
  if (c.purge) out += " purge";
  // Only the two narrowing filters are printed, so TYPE(ALL) renders like a command with no TYPE.
  if (c.type_filter == TypeFilter::qlocal) out += " type=qlocal";
  if (c.type_filter == TypeFilter::qmodel) out += " type=qmodel";
  if (c.all) out += " all";
  // Requested attributes appear as enumerator numbers in the order the parser stored them, which
  // the rows below expect to be the order asked: MAXDEPTH CURDEPTH gives "+1 +0". Inserting or
  // moving an Attribute shifts these numbers, and the expected strings have to follow.
  for (Attribute a : c.attributes)
    out += " +" + std::to_string(static_cast<int>(a));
  return out;
}

// One accepted command and the complete rendering it must give. Because the whole string is
// compared, a field that is set by mistake fails the row just as a missing one does.
struct Valid {
  const char* text;
  const char* expected;
};

// Unquoted text folds to upper case, names and descriptions alike, while quoted text keeps its
// case: app.in becomes APP.IN, but 'app.Model' stays as written. Inside quotes a doubled quote
// stands for one. Blanks, tabs and line ends may surround tokens, and none is needed after a
// closing parenthesis. Boundary values here pair with refusals in the next table: DEFPRTY 9 passes
// and 10 fails, MAXDEPTH 999999999 passes and 1000000000 fails.
const Valid kValid[] = {
    {"DEFINE QLOCAL(APP.IN)", "DEFINE QLOCAL(APP.IN)"},
    {"def ql(app.in)", "DEFINE QLOCAL(APP.IN)"},
    {"Def Qm('app.Model')", "DEFINE QMODEL(app.Model)"},
    {"DEFINE QLOCAL(A) MAXDEPTH(10) MAXMSGL(1024) DEFPRTY(9) DEFPSIST(yes) "
     "PUT(disabled) GET(ENABLED) DESCR('Hello, ''World''')",
     "DEFINE QLOCAL(A) descr=[Hello, 'World'] maxdepth=10 maxmsgl=1024 "
     "defprty=9 defpsist=yes put=off get=on"},
    {"DEFINE QLOCAL(A) DESCR(plain)", "DEFINE QLOCAL(A) descr=[PLAIN]"},
    {"DEFINE QLOCAL(A) DESCR()", "DEFINE QLOCAL(A) descr=[]"},
    {"DEFINE QLOCAL(A) DESCR('')", "DEFINE QLOCAL(A) descr=[]"},
    {"DEFINE QLOCAL(A) DESCR('(x) y')", "DEFINE QLOCAL(A) descr=[(x) y]"},
    {"define qlocal(b) like(a) replace", "DEFINE QLOCAL(B) like=A replace"},
    {"DEFINE QLOCAL(B) NOREPLACE LIKE(A)", "DEFINE QLOCAL(B) like=A"},
    {"DEFINE QLOCAL ( A ) MAXDEPTH ( 5 )", "DEFINE QLOCAL(A) maxdepth=5"},
    {"DEFINE QLOCAL(A)MAXDEPTH(5)", "DEFINE QLOCAL(A) maxdepth=5"},
    {"DEFINE QLOCAL(A) MAXDEPTH(+7)", "DEFINE QLOCAL(A) maxdepth=7"},
    {"DEFINE QLOCAL(A) MAXDEPTH(999999999)",
     "DEFINE QLOCAL(A) maxdepth=999999999"},
    {"DEFINE QLOCAL(A.b_%9)", "DEFINE QLOCAL(A.B_%9)"},
    {"DEFINE QLOCAL(A)   \t  ", "DEFINE QLOCAL(A)"},
    {"\tDEFINE\nQLOCAL(A)\r\n", "DEFINE QLOCAL(A)"},
    {"ALTER QLOCAL(A) PUT(DISABLED)", "ALTER QLOCAL(A) put=off"},
    {"alt qm(m) defprty(3)", "ALTER QMODEL(M) defprty=3"},
    {"ALTER QMGR DESCR('Main queue manager')",
     "ALTER QMGR descr=[Main queue manager]"},
    {"ALTER QLOCAL(A)", "ALTER QLOCAL(A)"},
    {"DELETE QLOCAL(A) PURGE", "DELETE QLOCAL(A) purge"},
    {"del ql(a) nopurge", "DELETE QLOCAL(A)"},
    {"DELETE QMODEL(M)", "DELETE QMODEL(M)"},
    {"CLEAR QLOCAL(A)", "CLEAR QLOCAL(A)"},
    {"DISPLAY QUEUE(*)", "DISPLAY QUEUE(*) generic"},
    {"dis q(app.*) type(qlocal)", "DISPLAY QUEUE(APP.*) generic type=qlocal"},
    {"DIS Q(*) TYPE(QM)", "DISPLAY QUEUE(*) generic type=qmodel"},
    {"DIS Q(*) TYPE(ALL) ALL", "DISPLAY QUEUE(*) generic all"},
    {"DISPLAY QLOCAL(A) MAXDEPTH CURDEPTH TYPE", "DISPLAY QLOCAL(A) +1 +0"},
    {"DISPLAY QMODEL('m*') descr", "DISPLAY QMODEL(m*) generic +10"},
    {"DISPLAY QLOCAL(A) TYPE(QLOCAL)", "DISPLAY QLOCAL(A) type=qlocal"},
    {"DISPLAY QMODEL(A) TYPE(ALL)", "DISPLAY QMODEL(A)"},
    {"DISPLAY QSTATUS(A*)", "DISPLAY QSTATUS(A*) generic"},
    {"dis qs(a) curdepth ipprocs", "DISPLAY QSTATUS(A) +0 +7"},
    {"DISPLAY QMGR", "DISPLAY QMGR"},
    {"dis qmgr all", "DISPLAY QMGR all"},
    {"DISPLAY QMGR DEADQ QMNAME", "DISPLAY QMGR +17"},
    {"PING QMGR", "PING QMGR"},
    {"ping qmgr   ", "PING QMGR"},
    // What a monitoring program asks: status, statistics, connections.
    {"DIS QS(A) UNCOM MSGAGE LPUTDATE LPUTTIME LGETDATE LGETTIME",
     "DISPLAY QSTATUS(A) +24 +19 +20 +21 +22 +23"},
    {"DISPLAY QSTATS(APP.*)", "DISPLAY QSTATS(APP.*) generic"},
    {"dis qstats(a) all", "DISPLAY QSTATS(A) all"},
    {"DIS QSTATS(A) RESETAGE ENQCOUNT DEQCOUNT QDPHIGH",
     "DISPLAY QSTATS(A) +28 +25 +26 +27"},
    {"RESET QSTATS(A)", "RESET QSTATS(A)"},
    {"reset qstats(app.*)", "RESET QSTATS(APP.*) generic"},
    {"DISPLAY CONN(*)", "DISPLAY CONN(*) generic"},
    {"DIS CONN(0000000000000001) ALL", "DISPLAY CONN(0000000000000001) all"},
    {"dis conn(*) userid role peer transport conndate conntime appltag openq",
     "DISPLAY CONN(*) generic +29 +30 +31 +32 +33 +34 +35 +36"},
};

TEST(Parser, ValidCommands) {
  for (const Valid& v : kValid) {
    // Both objects are new for each row, so nothing set by an earlier command can show up in a
    // later rendering.
    Command command;
    ParseError error;
    // A refusal ends the whole test, since there is no command worth rendering; the parser's
    // message is printed to show why. A wrong rendering, checked next, lets the remaining rows
    // run.
    ASSERT_TRUE(parse(v.text, &command, &error).ok())
        << v.text << " -> " << error.message;
    EXPECT_EQ(render(command), v.expected) << v.text;
  }
}

// One refused command with its error class, the column where the fault is reported, and the
// message identifier. Columns count from 1.
struct Invalid {
  const char* text;
  SyntaxError kind;
  int column;
  const char* id;
};

// The column marks the offending token: in "  DEFINEX QLOCAL(A)" it is 3. Where the text simply
// ends, it is one past the last token, so "DEFINE" and "DEFINE   " both give 7. A bad character in
// an unquoted name is marked itself, 16 for the slash in A/B, but a quoted name is marked at its
// opening quote. Repeated or contradicting keywords mark the later one. Numbers outside the range,
// even those too big for a signed 64-bit integer, are value_out_of_range, while text that is no
// number is invalid_value.
const Invalid kInvalid[] = {
    {"", SyntaxError::empty_command, 1, "KX0100E"},
    {"    ", SyntaxError::empty_command, 1, "KX0100E"},
    {"FROB QLOCAL(A)", SyntaxError::unknown_verb, 1, "KX0101E"},
    {"  DEFINEX QLOCAL(A)", SyntaxError::unknown_verb, 3, "KX0101E"},
    {"(DEFINE", SyntaxError::unexpected_character, 1, "KX0108E"},
    {"DEFINE", SyntaxError::missing_object, 7, "KX0102E"},
    {"DEFINE   ", SyntaxError::missing_object, 7, "KX0102E"},
    {"DEFINE (A)", SyntaxError::missing_object, 8, "KX0102E"},
    {"DEFINE QREMOTE(A)", SyntaxError::unknown_object, 8, "KX0103E"},
    {"DEFINE QUEUE(A)", SyntaxError::object_not_valid, 8, "KX0104E"},
    {"CLEAR QMODEL(A)", SyntaxError::object_not_valid, 7, "KX0104E"},
    {"PING QLOCAL(A)", SyntaxError::object_not_valid, 6, "KX0104E"},
    {"DELETE QMGR", SyntaxError::object_not_valid, 8, "KX0104E"},
    {"DEFINE QLOCAL", SyntaxError::missing_name, 14, "KX0105E"},
    {"DEFINE QLOCAL MAXDEPTH(5)", SyntaxError::missing_name, 15, "KX0105E"},
    {"DEFINE QLOCAL(A) DESCR('abc", SyntaxError::unterminated_string, 24,
     "KX0106E"},
    {"DEFINE QLOCAL('A", SyntaxError::unterminated_string, 15, "KX0106E"},
    {"DEFINE QLOCAL(A", SyntaxError::missing_close, 16, "KX0107E"},
    {"DEFINE QLOCAL(A B)", SyntaxError::missing_close, 17, "KX0107E"},
    {"DEFINE QLOCAL(A) DESCR(two words)", SyntaxError::missing_close, 28,
     "KX0107E"},
    {"DEFINE QLOCAL(A) MAXDEPTH(5", SyntaxError::missing_close, 28, "KX0107E"},
    {"DEFINE QLOCAL((A))", SyntaxError::unexpected_character, 15, "KX0108E"},
    {"DEFINE QLOCAL(A) )", SyntaxError::unexpected_character, 18, "KX0108E"},
    {"DEFINE QLOCAL(A) 'x'", SyntaxError::unexpected_character, 18, "KX0108E"},
    {"DEFINE QLOCAL(A) (5)", SyntaxError::unexpected_character, 18, "KX0108E"},
    {"DEFINE QLOCAL(A)\x01", SyntaxError::unexpected_character, 17, "KX0108E"},
    {"DEFINE QLOCAL(A) DESCR('a\x1b')", SyntaxError::unexpected_character, 26,
     "KX0108E"},
    {"DEFINE QLOCAL(A) MAXDEPT(5)", SyntaxError::unknown_keyword, 18,
     "KX0109E"},
    {"DEFINE QLOCAL(A) PURGE", SyntaxError::keyword_not_valid, 18, "KX0110E"},
    {"ALTER QLOCAL(A) LIKE(B)", SyntaxError::keyword_not_valid, 17, "KX0110E"},
    {"ALTER QMGR MAXDEPTH(5)", SyntaxError::keyword_not_valid, 12, "KX0110E"},
    {"DELETE QMODEL(A) PURGE", SyntaxError::keyword_not_valid, 18, "KX0110E"},
    {"CLEAR QLOCAL(A) ALL", SyntaxError::keyword_not_valid, 17, "KX0110E"},
    {"DISPLAY QSTATUS(A) MAXDEPTH", SyntaxError::keyword_not_valid, 20,
     "KX0110E"},
    {"DISPLAY QMGR CURDEPTH", SyntaxError::keyword_not_valid, 14, "KX0110E"},
    {"DISPLAY QUEUE(A) MSGAGE", SyntaxError::keyword_not_valid, 18, "KX0110E"},
    {"DISPLAY QSTATS(A) CURDEPTH", SyntaxError::keyword_not_valid, 19,
     "KX0110E"},
    {"DISPLAY CONN(*) MAXDEPTH", SyntaxError::keyword_not_valid, 17, "KX0110E"},
    {"DISPLAY QSTATUS(A) ENQCOUNT", SyntaxError::keyword_not_valid, 20,
     "KX0110E"},
    {"RESET QSTATS(A) ALL", SyntaxError::keyword_not_valid, 17, "KX0110E"},
    {"RESET QLOCAL(A)", SyntaxError::object_not_valid, 7, "KX0104E"},
    {"RESET QMGR", SyntaxError::object_not_valid, 7, "KX0104E"},
    {"DEFINE QSTATS(A)", SyntaxError::object_not_valid, 8, "KX0104E"},
    {"DELETE CONN(*)", SyntaxError::object_not_valid, 8, "KX0104E"},
    {"RESET QSTATS", SyntaxError::missing_name, 13, "KX0105E"},
    {"DISPLAY CONN", SyntaxError::missing_name, 13, "KX0105E"},
    {"DISPLAY CONN(*) USERID(X)", SyntaxError::value_not_allowed, 17,
     "KX0112E"},
    {"DISPLAY CONN(A*B)", SyntaxError::invalid_name, 15, "KX0115E"},
    {"PING QMGR ALL", SyntaxError::keyword_not_valid, 11, "KX0110E"},
    {"DEFINE QLOCAL(A) MAXDEPTH", SyntaxError::value_required, 18, "KX0111E"},
    {"DEFINE QLOCAL(A) LIKE DESCR('x')", SyntaxError::value_required, 18,
     "KX0111E"},
    {"DEFINE QLOCAL(A) REPLACE(YES)", SyntaxError::value_not_allowed, 18,
     "KX0112E"},
    {"DISPLAY QLOCAL(A) MAXDEPTH(5)", SyntaxError::value_not_allowed, 19,
     "KX0112E"},
    {"DISPLAY QLOCAL(A) TYPE(QMODEL)", SyntaxError::conflicting_keywords, 24,
     "KX0114E"},
    {"DIS QM(A) TYPE(QL)", SyntaxError::conflicting_keywords, 16, "KX0114E"},
    {"DISPLAY QSTATUS(A) TYPE(QLOCAL)", SyntaxError::keyword_not_valid, 20,
     "KX0110E"},
    {"DEFINE QLOCAL(A) MAXDEPTH(5) maxdepth(6)", SyntaxError::duplicate_keyword,
     30, "KX0113E"},
    {"DISPLAY QLOCAL(A) ALL ALL", SyntaxError::duplicate_keyword, 23,
     "KX0113E"},
    {"DEFINE QLOCAL(A) REPLACE NOREPLACE", SyntaxError::conflicting_keywords,
     26, "KX0114E"},
    {"DELETE QLOCAL(A) NOPURGE PURGE", SyntaxError::conflicting_keywords, 26,
     "KX0114E"},
    {"DEFINE QLOCAL()", SyntaxError::invalid_name, 15, "KX0115E"},
    {"DEFINE QLOCAL('')", SyntaxError::invalid_name, 15, "KX0115E"},
    {"DEFINE QLOCAL(A/B)", SyntaxError::invalid_name, 16, "KX0115E"},
    {"DEFINE QLOCAL('a b')", SyntaxError::invalid_name, 15, "KX0115E"},
    {"DEFINE QLOCAL(../X)", SyntaxError::invalid_name, 17, "KX0115E"},
    {"DEFINE QLOCAL(A123456789012345678901234567890123456789012345678)",
     SyntaxError::invalid_name, 15, "KX0115E"},
    {"DISPLAY QUEUE(A*B)", SyntaxError::invalid_name, 16, "KX0115E"},
    {"DISPLAY QUEUE(**)", SyntaxError::invalid_name, 15, "KX0115E"},
    {"DEFINE QLOCAL(A) LIKE(B-C)", SyntaxError::invalid_name, 24, "KX0115E"},
    {"DEFINE QLOCAL(A*)", SyntaxError::generic_not_allowed, 15, "KX0116E"},
    {"DELETE QLOCAL(*)", SyntaxError::generic_not_allowed, 15, "KX0116E"},
    {"DEFINE QLOCAL(A) LIKE(B*)", SyntaxError::generic_not_allowed, 23,
     "KX0116E"},
    {"DEFINE QLOCAL(A) MAXDEPTH(ten)", SyntaxError::invalid_value, 27,
     "KX0117E"},
    {"DEFINE QLOCAL(A) MAXDEPTH()", SyntaxError::invalid_value, 27, "KX0117E"},
    {"DEFINE QLOCAL(A) MAXDEPTH(1e3)", SyntaxError::invalid_value, 27,
     "KX0117E"},
    {"DEFINE QLOCAL(A) DEFPSIST(MAYBE)", SyntaxError::invalid_value, 27,
     "KX0117E"},
    {"DEFINE QLOCAL(A) PUT(ON)", SyntaxError::invalid_value, 22, "KX0117E"},
    {"DISPLAY QUEUE(*) TYPE(QREMOTE)", SyntaxError::invalid_value, 23,
     "KX0117E"},
    {"DEFINE QLOCAL(A) DEFPRTY(10)", SyntaxError::value_out_of_range, 26,
     "KX0118E"},
    {"DEFINE QLOCAL(A) MAXDEPTH(-1)", SyntaxError::value_out_of_range, 27,
     "KX0118E"},
    {"DEFINE QLOCAL(A) MAXDEPTH(1000000000)", SyntaxError::value_out_of_range,
     27, "KX0118E"},
    {"DEFINE QLOCAL(A) MAXMSGL(99999999999999999999)",
     SyntaxError::value_out_of_range, 26, "KX0118E"},
    {"DEFINE QLOCAL(A) DESCR('"
     "12345678901234567890123456789012345678901234567890123456789012345')",
     SyntaxError::value_too_long, 24, "KX0119E"},
};

TEST(Parser, SyntaxErrorsGiveTheirClassAndColumn) {
  for (const Invalid& v : kInvalid) {
    Command command;
    ParseError error;
    const Status status = parse(v.text, &command, &error);
    // Stops the test if a faulty command is accepted, because the checks that follow would then
    // read an error that was never filled in.
    ASSERT_FALSE(status.ok()) << v.text;
    // The Status carries the same response line, and the reason the command
    // server answers with.
    EXPECT_EQ(status.text(), error.message) << v.text;
    // Out of range is the one class with a reason of its own. The others in the table, including a
    // value that is too long, share the syntax reason.
    EXPECT_EQ(status.reason(), v.kind == SyntaxError::value_out_of_range
                                   ? reasons::kOutOfRange
                                   : reasons::kSyntax)
        << v.text;
    EXPECT_EQ(error.kind, v.kind) << v.text << " -> " << error.message;
    EXPECT_EQ(error.column, v.column) << v.text << " -> " << error.message;
    // The identifier has seven characters, so eight are compared to take in the blank after it.
    // This proves that the message starts with the identifier and that nothing is run on to it.
    EXPECT_EQ(error.message.substr(0, 8), std::string(v.id) + " ")
        << v.text << " -> " << error.message;
    // An empty command has no position worth quoting, so its message need not mention one. Its
    // column field is still checked above and must be 1.
    if (v.kind != SyntaxError::empty_command) {
      EXPECT_NE(error.message.find("column " + std::to_string(v.column)),
                std::string::npos)
          << error.message;
    }
  }
}

// Every attribute belongs to some display, and each display takes by name
// exactly the attributes its lines can show: the table the executor lays
// lines out by is the one the parser checks against.
TEST(Parser, EachDisplayTakesTheAttributesOfItsTable) {
  // The objects whose display tables are compared with the parser. An object that gains a table of
  // its own has to be added here to be covered.
  const ObjectKind kDisplays[] = {ObjectKind::queue, ObjectKind::qstatus,
                                  ObjectKind::qstats, ObjectKind::conn,
                                  ObjectKind::qmgr};
  // The loop relies on Keyword and Attribute sharing their numbers from 0 up to the enumerator
  // like, which is the first keyword that is not an attribute. A new attribute must be placed
  // before it in both enums, at the same position, or the casts below pair an attribute with the
  // wrong keyword.
  for (size_t i = 0; i < static_cast<size_t>(Keyword::like); ++i) {
    const auto attribute = static_cast<Attribute>(i);
    const auto keyword = static_cast<Keyword>(i);
    const std::string name = attribute_name(attribute);
    bool shown_somewhere = false;
    for (ObjectKind object : kDisplays) {
      const DisplayTable& table = display_table(object);
      // A table names what it shows in two lists of different types, one of Attribute and one of
      // Keyword, which is why the same index is needed in both forms. Being in either list is
      // enough.
      const bool listed = std::find(table.every.begin(), table.every.end(),
                                    attribute) != table.every.end() ||
                          std::find(table.others.begin(), table.others.end(),
                                    keyword) != table.others.end();
      shown_somewhere = shown_somewhere || listed;
      std::string text = std::string("DISPLAY ") + object_name(object);
      // The queue manager takes no name, while the other displays are refused without one.
      if (object != ObjectKind::qmgr) text += "(A)";
      text += " " + name;
      Command command;
      // Checks both directions: a listed attribute must be accepted and an unlisted one refused.
      // CURDEPTH, for instance, must parse after DISPLAY QSTATUS(A) and fail after DISPLAY QMGR.
      EXPECT_EQ(parse(text, &command).ok(), listed) << text;
    }
    // Checked once the five displays have been tried, so it catches an attribute that is missing
    // from all the tables, which the comparison above would accept as consistently refused.
    EXPECT_TRUE(shown_somewhere) << name;
  }
}

TEST(Parser, MessagesQuoteLongInputBriefly) {
  // The keyword alone is 5000 characters long, so a message that quoted it in full could not stay
  // under the 200 characters checked below.
  const std::string text = "DEFINE QLOCAL(A) " + std::string(5000, 'X') + "(1)";
  Command command;
  ParseError error;
  ASSERT_FALSE(parse(text, &command, &error).ok());
  EXPECT_EQ(error.kind, SyntaxError::unknown_keyword);
  EXPECT_LT(error.message.size(), 200u);
}

TEST(Parser, RefusesTextsOverTheLimit) {
  // Trailing blanks are otherwise accepted after PING QMGR, so the length is the only ground for
  // refusal here. The nine characters of the command push the text past the limit by nine, which
  // shows that blanks count towards it.
  const std::string text = "PING QMGR" + std::string(kMaxCommandLength, ' ');
  Command command;
  ParseError error;
  EXPECT_FALSE(parse(text, &command, &error).ok());
  // The class used for an overlong value also serves for an overlong command.
  EXPECT_EQ(error.kind, SyntaxError::value_too_long);
}

// The lexer reports at the parser's boundary the same way: a Status with
// the complete response line, and the class and column when asked.
TEST(Lexer, ReportsItsErrorsAsTheParserDoes) {
  struct Case {
    const char* text;
    SyntaxError kind;
    int column;
  };
  // An unclosed quote is reported where it opens, at column 15, not where the text ends. In the
  // second text the hex escape stops at Q because Q is no hex digit; a letter from A to F there
  // would be taken into the escape and change the byte.
  const Case cases[] = {
      {"DEFINE QLOCAL('A)", SyntaxError::unterminated_string, 15},
      {"PING\x01QMGR", SyntaxError::unexpected_character, 5},
  };
  for (const Case& c : cases) {
    // Adds the command text to any failure in this pass, as the checks below do not print it
    // themselves.
    SCOPED_TRACE(c.text);
    std::vector<Token> tokens;
    ParseError detail;
    const Status lexed = tokenize(c.text, &tokens, &detail);
    ASSERT_FALSE(lexed.ok());
    EXPECT_EQ(lexed.reason(), reasons::kSyntax);
    EXPECT_EQ(detail.kind, c.kind);
    EXPECT_EQ(detail.column, c.column);
    EXPECT_EQ(lexed.text(), detail.message);
    Command command;
    // Parsing the same text must give the identical response line, so a caller sees no difference
    // between an error found while splitting the text and one found by the parser. No error object
    // is passed this time, and the Status must still carry the full text.
    EXPECT_EQ(parse(c.text, &command).text(), lexed.text());
  }
  // The success case, also without the optional detail argument.
  std::vector<Token> tokens;
  ASSERT_TRUE(tokenize("PING QMGR", &tokens).ok());
  // Two words give exactly two tokens: the blank between them yields none, and no end marker is
  // appended.
  EXPECT_EQ(tokens.size(), 2u);
}

}  // namespace
}  // namespace kx::command
