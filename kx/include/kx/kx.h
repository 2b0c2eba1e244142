/*
 * kx.h - the KX message-queuing interface.
 *
 * Ten verbs and four records. Programs include this header and link either
 * libkxbind (server bindings: a queue manager on this machine, reached over
 * its Unix-domain socket) or libkxclient (client connection: a queue manager
 * reached over TCP at the address in KXSERVER). Both libraries implement the
 * same verbs with the same codes.
 *
 * Every verb sets *cc (completion code) and *rc (reason code) on every path:
 * KXCC_OK with KXRC_NONE on success, KXCC_WARNING or KXCC_FAILED with a
 * reason code otherwise. No verb raises a signal in the caller (a dead peer
 * gives KXRC_CONNECTION_BROKEN), and no verb lets an exception escape.
 *
 * Threads: a connection handle belongs to the thread that made it; several
 * threads may each hold their own connections at the same time.
 *
 * docs/kx-interface.md describes every verb, option and reason code.
 */
#ifndef KX_KX_H
#define KX_KX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define KX_API __attribute__((visibility("default")))
#else
#define KX_API
#endif

typedef int32_t KXLONG;
typedef unsigned char KXBYTE;
typedef char KXCHAR;

/* Lengths of the fixed-size character and byte fields. */
enum {
  KX_NAME_LENGTH = 48,
  KX_USER_ID_LENGTH = 12,
  KX_MSG_ID_LENGTH = 24,
  KX_CORREL_ID_LENGTH = 24,
  KX_ACCOUNTING_TOKEN_LENGTH = 32,
  KX_APPL_IDENTITY_LENGTH = 32,
  KX_PUT_APPL_NAME_LENGTH = 28,
  KX_FORMAT_LENGTH = 8,
  KX_DATE_LENGTH = 8,
  KX_TIME_LENGTH = 8,
  KX_APPL_ORIGIN_LENGTH = 4,
  KX_DESCRIPTION_LENGTH = 64
};

/* ---------------------------------------------------------------- records */

/* Object descriptor, version 1, 168 bytes. */
typedef struct KXOD {
  KXCHAR Structid[4]; /* "OD  " */
  KXLONG Version;     /* 1 */
  KXLONG ObjectType;  /* KXOT_QUEUE */
  KXCHAR ObjectName[KX_NAME_LENGTH];
  KXCHAR ObjectQMgrName[KX_NAME_LENGTH];
  KXCHAR DynamicQName[KX_NAME_LENGTH];
  KXCHAR AlternateUserId[KX_USER_ID_LENGTH];
} KXOD;

/* Message descriptor, version 1, 324 bytes. */
typedef struct KXMD {
  KXCHAR Structid[4]; /* "MD  " */
  KXLONG Version;     /* 1 */
  KXLONG Report;
  KXLONG MsgType;
  KXLONG Expiry; /* tenths of a second; KX_EXPIRY_UNLIMITED */
  KXLONG Feedback;
  KXLONG Encoding;
  KXLONG CodedCharSetId;
  KXCHAR Format[KX_FORMAT_LENGTH];
  KXLONG Priority;    /* 0-9; KX_PRIORITY_AS_QUEUE_DEFAULT */
  KXLONG Persistence; /* KXPER_* */
  KXBYTE MsgId[KX_MSG_ID_LENGTH];
  KXBYTE CorrelId[KX_CORREL_ID_LENGTH];
  KXLONG BackoutCount;
  KXCHAR ReplyToQ[KX_NAME_LENGTH];
  KXCHAR ReplyToQMgr[KX_NAME_LENGTH];
  KXCHAR UserIdentifier[KX_USER_ID_LENGTH];
  KXBYTE AccountingToken[KX_ACCOUNTING_TOKEN_LENGTH];
  KXCHAR ApplIdentityData[KX_APPL_IDENTITY_LENGTH];
  KXLONG PutApplType;
  KXCHAR PutApplName[KX_PUT_APPL_NAME_LENGTH];
  KXCHAR PutDate[KX_DATE_LENGTH]; /* YYYYMMDD */
  KXCHAR PutTime[KX_TIME_LENGTH]; /* HHMMSSTH */
  KXCHAR ApplOriginData[KX_APPL_ORIGIN_LENGTH];
} KXMD;

/* Get-message options, version 1, 72 bytes. */
typedef struct KXGMO {
  KXCHAR Structid[4];  /* "GMO " */
  KXLONG Version;      /* 1 */
  KXLONG Options;      /* KXGMO_* bits */
  KXLONG WaitInterval; /* milliseconds; KX_WAIT_UNLIMITED */
  KXLONG Signal1;
  KXLONG Signal2;
  KXCHAR ResolvedQName[KX_NAME_LENGTH];
} KXGMO;

/* Put-message options, version 1, 128 bytes. */
typedef struct KXPMO {
  KXCHAR Structid[4]; /* "PMO " */
  KXLONG Version;     /* 1 */
  KXLONG Options;     /* KXPMO_* bits */
  KXLONG Timeout;
  KXLONG Context;
  KXLONG KnownDestCount;
  KXLONG UnknownDestCount;
  KXLONG InvalidDestCount;
  KXCHAR ResolvedQName[KX_NAME_LENGTH];
  KXCHAR ResolvedQMgrName[KX_NAME_LENGTH];
} KXPMO;

#define KXOD_STRUC_ID "OD  "
#define KXMD_STRUC_ID "MD  "
#define KXGMO_STRUC_ID "GMO "
#define KXPMO_STRUC_ID "PMO "
#define KX_RECORD_VERSION_1 1

/* --------------------------------------------------------------- values */

/* Completion codes. */
#define KXCC_OK 0
#define KXCC_WARNING 1
#define KXCC_FAILED 2

/* Object types. */
#define KXOT_QUEUE 1

/* Message types. */
#define KXMT_REQUEST 1
#define KXMT_REPLY 2
#define KXMT_DATAGRAM 8

/* PutApplType written by default context: a program on a Unix system. */
#define KXAT_UNIX 6

/* Persistence. */
#define KXPER_NOT_PERSISTENT 0
#define KXPER_PERSISTENT 1
#define KXPER_AS_QUEUE_DEFAULT 2

#define KX_PRIORITY_AS_QUEUE_DEFAULT (-1)
#define KX_EXPIRY_UNLIMITED (-1)
#define KX_WAIT_UNLIMITED (-1)
#define KX_ENCODING_NATIVE 546
#define KX_FORMAT_ADMIN "KXADMIN "
#define KX_FORMAT_NONE "        "

/* Open options. */
#define KXOO_INPUT_AS_QUEUE_DEFAULT 0x1
#define KXOO_INPUT_SHARED 0x2
#define KXOO_INPUT_EXCLUSIVE 0x4
#define KXOO_BROWSE 0x8
#define KXOO_OUTPUT 0x10
#define KXOO_INQUIRE 0x20
#define KXOO_SET 0x40
#define KXOO_SAVE_ALL_CONTEXT 0x80
#define KXOO_FAIL_IF_QUIESCING 0x2000

/* Put options. */
#define KXPMO_SYNCPOINT 0x2
#define KXPMO_NO_SYNCPOINT 0x4
#define KXPMO_DEFAULT_CONTEXT 0x20
#define KXPMO_FAIL_IF_QUIESCING 0x2000

/* Get options. */
#define KXGMO_WAIT 0x1
#define KXGMO_SYNCPOINT 0x2
#define KXGMO_NO_SYNCPOINT 0x4
#define KXGMO_BROWSE_FIRST 0x10
#define KXGMO_BROWSE_NEXT 0x20
#define KXGMO_ACCEPT_TRUNCATED_MSG 0x40
#define KXGMO_FAIL_IF_QUIESCING 0x2000
#define KXGMO_CONVERT 0x4000

/* Close options. */
#define KXCO_NONE 0

/* Reason codes. Completion code KXCC_FAILED unless marked as a warning. */
#define KXRC_NONE 0
#define KXRC_CONNECTION_BROKEN 2009
#define KXRC_DATA_LENGTH_ERROR 2010
#define KXRC_DYNAMIC_Q_NAME_ERROR 2011
#define KXRC_GET_INHIBITED 2016
#define KXRC_HCONN_ERROR 2018
#define KXRC_HOBJ_ERROR 2019
#define KXRC_MD_ERROR 2026
#define KXRC_MSG_TOO_BIG_FOR_Q 2030
#define KXRC_NO_MSG_AVAILABLE 2033
#define KXRC_NOT_AUTHORIZED 2035
#define KXRC_NOT_OPEN_FOR_BROWSE 2036
#define KXRC_NOT_OPEN_FOR_INPUT 2037
#define KXRC_NOT_OPEN_FOR_INQUIRE 2038
#define KXRC_NOT_OPEN_FOR_OUTPUT 2039
#define KXRC_NOT_OPEN_FOR_SET 2040
#define KXRC_OBJECT_IN_USE 2042
#define KXRC_OBJECT_TYPE_ERROR 2043
#define KXRC_OD_ERROR 2044
#define KXRC_OPTIONS_ERROR 2046
#define KXRC_PERSISTENT_NOT_ALLOWED 2048
#define KXRC_PUT_INHIBITED 2051
#define KXRC_Q_DELETED 2052
#define KXRC_Q_FULL 2053
#define KXRC_Q_MGR_NAME_ERROR 2058
#define KXRC_Q_MGR_NOT_AVAILABLE 2059
#define KXRC_SELECTOR_COUNT_ERROR 2065
#define KXRC_SELECTOR_ERROR 2067
#define KXRC_TRUNCATED_MSG_ACCEPTED 2079 /* warning */
#define KXRC_TRUNCATED_MSG_FAILED 2080   /* warning */
#define KXRC_UNKNOWN_OBJECT_NAME 2085
#define KXRC_WAIT_INTERVAL_ERROR 2090
#define KXRC_Q_MGR_QUIESCING 2161
#define KXRC_PMO_ERROR 2173
#define KXRC_GMO_ERROR 2186
#define KXRC_UNEXPECTED_ERROR 2195
/* Codes of this platform beyond the list above (see docs/kx-interface.md):
 * a KXINQ/KXSET character-attribute length that is negative or too short,
 * an inhibit value other than 0 or 1 in KXSET, an integer-attribute count
 * that is negative or too short, the library or queue manager out of
 * memory, and a DynamicQName without '*' naming an existing queue; an open
 * past the handles one connection may hold, and a model-queue open past the
 * temporary dynamic queues one user may hold. */
#define KXRC_CHAR_ATTR_LENGTH_ERROR 2006
#define KXRC_HANDLE_NOT_AVAILABLE 2017
#define KXRC_INHIBIT_VALUE_ERROR 2020
#define KXRC_INT_ATTR_COUNT_ERROR 2021
#define KXRC_STORAGE_NOT_AVAILABLE 2071
#define KXRC_OBJECT_ALREADY_EXISTS 2100
#define KXRC_RESOURCE_PROBLEM 2102

/* Inquire/set selectors: integer attributes. */
#define KXIA_CURRENT_Q_DEPTH 3
#define KXIA_DEF_PERSISTENCE 5
#define KXIA_DEF_PRIORITY 6
#define KXIA_INHIBIT_GET 9
#define KXIA_INHIBIT_PUT 10
#define KXIA_MAX_MSG_LENGTH 13
#define KXIA_MAX_Q_DEPTH 15
#define KXIA_OPEN_INPUT_COUNT 17
#define KXIA_OPEN_OUTPUT_COUNT 18
#define KXIA_Q_TYPE 20

/* Inquire selectors: character attributes. */
#define KXCA_Q_DESC 2013
#define KXCA_Q_NAME 2016

/* Values of KXIA_Q_TYPE and of the inhibit attributes. */
#define KXQT_LOCAL 1
#define KXQT_MODEL 2
#define KXQA_GET_ALLOWED 0
#define KXQA_GET_INHIBITED 1
#define KXQA_PUT_ALLOWED 0
#define KXQA_PUT_INHIBITED 1

/* ------------------------------------------------- default initialisers */

/* Each record as most calls want it, for initialising a declaration
 * (KXMD md = KXMD_DEFAULT;) in C and C++, and in C++ also for assigning
 * (md = KXMD_DEFAULT;). The identifier and version are set, every value
 * that has a "use the default" or "no limit" setting has it, and the rest
 * (names, identifiers, counts) is zero bytes: the queue manager reads a
 * name up to its first NUL, so a zero name is a blank one. */

/* clang-format off */

/* A queue, by a name still to be filled in. */
#define KXOD_DEFAULT {                                                   \
  {'O', 'D', ' ', ' '},            /* Structid */                        \
  KX_RECORD_VERSION_1,             /* Version */                         \
  KXOT_QUEUE,                      /* ObjectType */                      \
  {0},                             /* ObjectName */                      \
  {0},                             /* ObjectQMgrName */                  \
  {0},                             /* DynamicQName */                    \
  {0}                              /* AlternateUserId */                 \
}

/* A datagram with the queue's default priority and persistence that never
 * expires, in the native encoding and no format; its zero MsgId asks for a
 * new identifier at the put, and selects no message at a get. */
#define KXMD_DEFAULT {                                                   \
  {'M', 'D', ' ', ' '},            /* Structid */                        \
  KX_RECORD_VERSION_1,             /* Version */                         \
  0,                               /* Report */                          \
  KXMT_DATAGRAM,                   /* MsgType */                         \
  KX_EXPIRY_UNLIMITED,             /* Expiry */                          \
  0,                               /* Feedback */                        \
  KX_ENCODING_NATIVE,              /* Encoding */                        \
  0,                               /* CodedCharSetId */                  \
  {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}, /* Format: KX_FORMAT_NONE */ \
  KX_PRIORITY_AS_QUEUE_DEFAULT,    /* Priority */                        \
  KXPER_AS_QUEUE_DEFAULT,          /* Persistence */                     \
  {0},                             /* MsgId */                           \
  {0},                             /* CorrelId */                        \
  0,                               /* BackoutCount */                    \
  {0},                             /* ReplyToQ */                        \
  {0},                             /* ReplyToQMgr */                     \
  {0},                             /* UserIdentifier */                  \
  {0},                             /* AccountingToken */                 \
  {0},                             /* ApplIdentityData */                \
  0,                               /* PutApplType */                     \
  {0},                             /* PutApplName */                     \
  {0},                             /* PutDate */                         \
  {0},                             /* PutTime */                         \
  {0}                              /* ApplOriginData */                  \
}

/* No options: no wait, outside any unit of work, whole messages only. */
#define KXGMO_DEFAULT {                                                  \
  {'G', 'M', 'O', ' '},            /* Structid */                        \
  KX_RECORD_VERSION_1,             /* Version */                         \
  0,                               /* Options */                         \
  0,                               /* WaitInterval */                    \
  0,                               /* Signal1 */                         \
  0,                               /* Signal2 */                         \
  {0}                              /* ResolvedQName */                   \
}

/* No options: outside any unit of work. */
#define KXPMO_DEFAULT {                                                  \
  {'P', 'M', 'O', ' '},            /* Structid */                        \
  KX_RECORD_VERSION_1,             /* Version */                         \
  0,                               /* Options */                         \
  0,                               /* Timeout */                         \
  0,                               /* Context */                         \
  0,                               /* KnownDestCount */                  \
  0,                               /* UnknownDestCount */                \
  0,                               /* InvalidDestCount */                \
  {0},                             /* ResolvedQName */                   \
  {0}                              /* ResolvedQMgrName */                \
}

/* clang-format on */

/* ----------------------------------------------------------------- verbs */

/* Connects to a queue manager. qmgr_name is 48 characters, blank- or
 * NUL-padded; blank means the default queue manager. Sets *hconn on success
 * and leaves it 0 on failure. */
KX_API void KXCONN(const KXCHAR *qmgr_name, KXLONG *hconn, KXLONG *cc,
                   KXLONG *rc);

/* Ends a connection: commits its unit of work and closes its handles.
 * Sets *hconn to 0, whatever the outcome. */
KX_API void KXDISC(KXLONG *hconn, KXLONG *cc, KXLONG *rc);

/* Opens the queue that od names. Opening a model queue creates a temporary
 * dynamic queue and writes its name into od->ObjectName. */
KX_API void KXOPEN(KXLONG hconn, KXOD *od, KXLONG options, KXLONG *hobj,
                   KXLONG *cc, KXLONG *rc);

/* Closes an open handle and sets *hobj to 0 on success. Closing the handle
 * that created a temporary dynamic queue deletes the queue. */
KX_API void KXCLOSE(KXLONG hconn, KXLONG *hobj, KXLONG options, KXLONG *cc,
                    KXLONG *rc);

/* Puts one message of data_length bytes. A zero MsgId in md gets a new
 * identifier, written back into md. */
KX_API void KXPUT(KXLONG hconn, KXLONG hobj, KXMD *md, KXPMO *pmo,
                  KXLONG data_length, const void *buffer, KXLONG *cc,
                  KXLONG *rc);

/* Gets (or browses) one message into buffer; *data_length receives the
 * message's full length, also when it was truncated. */
KX_API void KXGET(KXLONG hconn, KXLONG hobj, KXMD *md, KXGMO *gmo,
                  KXLONG buffer_length, void *buffer, KXLONG *data_length,
                  KXLONG *cc, KXLONG *rc);

/* Inquires attributes of an open queue. */
KX_API void KXINQ(KXLONG hconn, KXLONG hobj, KXLONG selector_count,
                  const KXLONG *selectors, KXLONG int_attr_count,
                  KXLONG *int_attrs, KXLONG char_attr_length,
                  KXCHAR *char_attrs, KXLONG *cc, KXLONG *rc);

/* Sets attributes of an open queue (KXIA_INHIBIT_GET, KXIA_INHIBIT_PUT). */
KX_API void KXSET(KXLONG hconn, KXLONG hobj, KXLONG selector_count,
                  const KXLONG *selectors, KXLONG int_attr_count,
                  KXLONG *int_attrs, KXLONG char_attr_length,
                  KXCHAR *char_attrs, KXLONG *cc, KXLONG *rc);

/* Commits the connection's unit of work. */
KX_API void KXCMIT(KXLONG hconn, KXLONG *cc, KXLONG *rc);

/* Backs out the connection's unit of work. */
KX_API void KXBACK(KXLONG hconn, KXLONG *cc, KXLONG *rc);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ------------------------------------------------- layout checked at build */

#ifdef __cplusplus
#include <cstddef>
#define KX_CHECK_SIZE(T, n) static_assert(sizeof(T) == (n), #T " size")
#define KX_CHECK_OFFSET(T, f, n) \
  static_assert(offsetof(T, f) == (n), #T "." #f " offset")
#else
#include <stddef.h>
#define KX_CHECK_SIZE(T, n) _Static_assert(sizeof(T) == (n), #T " size")
#define KX_CHECK_OFFSET(T, f, n) \
  _Static_assert(offsetof(T, f) == (n), #T "." #f " offset")
#endif

KX_CHECK_SIZE(KXOD, 168);
KX_CHECK_OFFSET(KXOD, Structid, 0);
KX_CHECK_OFFSET(KXOD, Version, 4);
KX_CHECK_OFFSET(KXOD, ObjectType, 8);
KX_CHECK_OFFSET(KXOD, ObjectName, 12);
KX_CHECK_OFFSET(KXOD, ObjectQMgrName, 60);
KX_CHECK_OFFSET(KXOD, DynamicQName, 108);
KX_CHECK_OFFSET(KXOD, AlternateUserId, 156);

KX_CHECK_SIZE(KXMD, 324);
KX_CHECK_OFFSET(KXMD, Structid, 0);
KX_CHECK_OFFSET(KXMD, Version, 4);
KX_CHECK_OFFSET(KXMD, Report, 8);
KX_CHECK_OFFSET(KXMD, MsgType, 12);
KX_CHECK_OFFSET(KXMD, Expiry, 16);
KX_CHECK_OFFSET(KXMD, Feedback, 20);
KX_CHECK_OFFSET(KXMD, Encoding, 24);
KX_CHECK_OFFSET(KXMD, CodedCharSetId, 28);
KX_CHECK_OFFSET(KXMD, Format, 32);
KX_CHECK_OFFSET(KXMD, Priority, 40);
KX_CHECK_OFFSET(KXMD, Persistence, 44);
KX_CHECK_OFFSET(KXMD, MsgId, 48);
KX_CHECK_OFFSET(KXMD, CorrelId, 72);
KX_CHECK_OFFSET(KXMD, BackoutCount, 96);
KX_CHECK_OFFSET(KXMD, ReplyToQ, 100);
KX_CHECK_OFFSET(KXMD, ReplyToQMgr, 148);
KX_CHECK_OFFSET(KXMD, UserIdentifier, 196);
KX_CHECK_OFFSET(KXMD, AccountingToken, 208);
KX_CHECK_OFFSET(KXMD, ApplIdentityData, 240);
KX_CHECK_OFFSET(KXMD, PutApplType, 272);
KX_CHECK_OFFSET(KXMD, PutApplName, 276);
KX_CHECK_OFFSET(KXMD, PutDate, 304);
KX_CHECK_OFFSET(KXMD, PutTime, 312);
KX_CHECK_OFFSET(KXMD, ApplOriginData, 320);

KX_CHECK_SIZE(KXGMO, 72);
KX_CHECK_OFFSET(KXGMO, Structid, 0);
KX_CHECK_OFFSET(KXGMO, Version, 4);
KX_CHECK_OFFSET(KXGMO, Options, 8);
KX_CHECK_OFFSET(KXGMO, WaitInterval, 12);
KX_CHECK_OFFSET(KXGMO, Signal1, 16);
KX_CHECK_OFFSET(KXGMO, Signal2, 20);
KX_CHECK_OFFSET(KXGMO, ResolvedQName, 24);

KX_CHECK_SIZE(KXPMO, 128);
KX_CHECK_OFFSET(KXPMO, Structid, 0);
KX_CHECK_OFFSET(KXPMO, Version, 4);
KX_CHECK_OFFSET(KXPMO, Options, 8);
KX_CHECK_OFFSET(KXPMO, Timeout, 12);
KX_CHECK_OFFSET(KXPMO, Context, 16);
KX_CHECK_OFFSET(KXPMO, KnownDestCount, 20);
KX_CHECK_OFFSET(KXPMO, UnknownDestCount, 24);
KX_CHECK_OFFSET(KXPMO, InvalidDestCount, 28);
KX_CHECK_OFFSET(KXPMO, ResolvedQName, 32);
KX_CHECK_OFFSET(KXPMO, ResolvedQMgrName, 80);

#undef KX_CHECK_SIZE
#undef KX_CHECK_OFFSET

#endif /* KX_KX_H */
