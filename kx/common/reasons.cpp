/*
 * Turns numeric reason codes into readable text from one constant table, which covers both the
 * KXRC_ codes and the codes for refused command requests. text looks a code up, describe builds a
 * printable message on top of it, and table hands out the whole array for callers that want to
 * walk it. The table is never changed and there is no other state, so the order of calls does not
 * matter.
 */
#include "common/reasons.h"

#include <cstdio>

namespace kx::reasons {
namespace {

// The # operator takes the argument as it is spelled, before any macro expansion, so the second
// member is the constant's own name while the first is its value. The order of the three must
// match the members of Entry.
#define KX_REASON(code, text) \
  { code, #code, text }

// Lookup goes by code and takes the first match, so a second entry with the same code would never
// be found by text. The texts are not unique: "object already exists" and "object in use" each
// stand for two codes, so a text cannot be mapped back to its code. The entries need no sorting; a
// new one may go anywhere.
constexpr Entry kTable[] = {
    KX_REASON(KXRC_NONE, "no reason to report"),
    KX_REASON(KXRC_CHAR_ATTR_LENGTH_ERROR,
              "character attribute length not valid"),
    KX_REASON(KXRC_CONNECTION_BROKEN, "connection broken"),
    KX_REASON(KXRC_DATA_LENGTH_ERROR, "data length not valid"),
    KX_REASON(KXRC_DYNAMIC_Q_NAME_ERROR, "dynamic queue name error"),
    KX_REASON(KXRC_GET_INHIBITED, "get inhibited"),
    KX_REASON(KXRC_HANDLE_NOT_AVAILABLE, "handle not available"),
    KX_REASON(KXRC_HCONN_ERROR, "connection handle not valid"),
    KX_REASON(KXRC_HOBJ_ERROR, "object handle not valid"),
    KX_REASON(KXRC_INHIBIT_VALUE_ERROR, "inhibit value not valid"),
    KX_REASON(KXRC_INT_ATTR_COUNT_ERROR, "integer attribute count not valid"),
    KX_REASON(KXRC_MD_ERROR, "message descriptor not valid"),
    KX_REASON(KXRC_MSG_TOO_BIG_FOR_Q, "message too big for queue"),
    KX_REASON(KXRC_NO_MSG_AVAILABLE, "no message available"),
    KX_REASON(KXRC_NOT_AUTHORIZED, "not authorized"),
    KX_REASON(KXRC_NOT_OPEN_FOR_BROWSE, "queue not open for browse"),
    KX_REASON(KXRC_NOT_OPEN_FOR_INPUT, "queue not open for input"),
    KX_REASON(KXRC_NOT_OPEN_FOR_INQUIRE, "queue not open for inquire"),
    KX_REASON(KXRC_NOT_OPEN_FOR_OUTPUT, "queue not open for output"),
    KX_REASON(KXRC_NOT_OPEN_FOR_SET, "queue not open for set"),
    KX_REASON(KXRC_OBJECT_IN_USE, "object in use"),
    KX_REASON(KXRC_OBJECT_TYPE_ERROR, "object type not valid"),
    KX_REASON(KXRC_OD_ERROR, "object descriptor not valid"),
    KX_REASON(KXRC_OPTIONS_ERROR, "options not valid"),
    KX_REASON(KXRC_PERSISTENT_NOT_ALLOWED, "persistent message not allowed"),
    KX_REASON(KXRC_PUT_INHIBITED, "put inhibited"),
    KX_REASON(KXRC_Q_DELETED, "queue deleted"),
    KX_REASON(KXRC_Q_FULL, "queue full"),
    KX_REASON(KXRC_Q_MGR_NAME_ERROR, "queue manager name error"),
    KX_REASON(KXRC_Q_MGR_NOT_AVAILABLE, "queue manager not available"),
    KX_REASON(KXRC_SELECTOR_COUNT_ERROR, "selector count not valid"),
    KX_REASON(KXRC_SELECTOR_ERROR, "selector not valid"),
    KX_REASON(KXRC_STORAGE_NOT_AVAILABLE, "storage not available"),
    KX_REASON(KXRC_TRUNCATED_MSG_ACCEPTED, "truncated message accepted"),
    KX_REASON(KXRC_TRUNCATED_MSG_FAILED, "message longer than the buffer"),
    KX_REASON(KXRC_UNKNOWN_OBJECT_NAME, "unknown object name"),
    KX_REASON(KXRC_WAIT_INTERVAL_ERROR, "wait interval not valid"),
    KX_REASON(KXRC_OBJECT_ALREADY_EXISTS, "object already exists"),
    KX_REASON(KXRC_RESOURCE_PROBLEM, "insufficient resources"),
    KX_REASON(KXRC_Q_MGR_QUIESCING, "queue manager quiescing"),
    KX_REASON(KXRC_PMO_ERROR, "put-message options not valid"),
    KX_REASON(KXRC_GMO_ERROR, "get-message options not valid"),
    KX_REASON(KXRC_UNEXPECTED_ERROR, "unexpected error"),
    KX_REASON(kBadFormat, "request format is not KXADMIN"),
    KX_REASON(kBadEncoding, "request encoding is not 546"),
    KX_REASON(kShortHeader, "request shorter than a PCF header"),
    KX_REASON(kHeaderType, "PCF header type is not command"),
    KX_REASON(kHeaderLength, "PCF header length is not 36"),
    KX_REASON(kHeaderVersion, "PCF header version is not 1"),
    KX_REASON(kCommand, "PCF command is not escape"),
    KX_REASON(kControl, "PCF control is not last"),
    KX_REASON(kParameterCount, "PCF parameter count is not 2"),
    KX_REASON(kStructureLength, "PCF parameter structure length not valid"),
    KX_REASON(kStructureType, "PCF parameter type not valid"),
    KX_REASON(kParameterId, "PCF parameter not expected"),
    KX_REASON(kStringLength, "PCF string length does not fit its structure"),
    KX_REASON(kTrailingBytes, "bytes after the last PCF parameter"),
    KX_REASON(kEscapeType, "escape type is not KXSC"),
    KX_REASON(kTextTooLong, "command text too long"),
    KX_REASON(kSyntax, "command syntax error"),
    KX_REASON(kNotFound, "object not found"),
    KX_REASON(kAlreadyExists, "object already exists"),
    KX_REASON(kWrongType, "object is of the other type"),
    KX_REASON(kInUse, "object in use"),
    KX_REASON(kNotEmpty, "queue holds messages"),
    KX_REASON(kSystemObject, "system object"),
    KX_REASON(kOutOfRange, "value out of range"),
    KX_REASON(kStorage, "change could not be stored"),
    KX_REASON(kQuiescing, "queue manager shutting down"),
    KX_REASON(kInternal, "internal error"),
    KX_REASON(kNotAuthorized, "command not allowed to the requester"),
};

#undef KX_REASON

}  // namespace

// The count is the array's size in bytes divided by that of one entry, so it follows the table
// when entries are added. `count` must not be null.
const Entry* table(size_t* count) {
  *count = sizeof kTable / sizeof kTable[0];
  // The array has static storage, so the pointer stays valid for the whole run and the caller must
  // not free it.
  return kTable;
}

// Scans the table from the start and gives null for a code that is not in it, which callers must
// test before printing. A text that is found is a string literal and needs no copy.
const char* text(int32_t code) {
  for (const Entry& e : kTable) {
    if (e.code == code) return e.text;
  }
  return nullptr;
}

const char* describe(int32_t code, char* buffer, size_t size) {
  const char* t = text(code);
  // Passing null for %s is undefined, hence the substitute text for codes outside the table; the
  // number is still shown. snprintf cuts a message that is too long and ends it with NUL as long
  // as `size` is at least 1; with 0 it writes nothing.
  std::snprintf(buffer, size, "%d (%s)", static_cast<int>(code),
                t != nullptr ? t : "unknown reason");
  // Returns the caller's own buffer so that the call can stand directly as an argument; the text
  // lasts only as long as that buffer.
  return buffer;
}

}  // namespace kx::reasons
