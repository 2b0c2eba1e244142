// The seed frames of the wire fuzz target: one valid frame of every request
// and reply, a few streams of two, and near misses. wire_seeds writes them
// into wire_corpus/; the corpus test checks that each committed seed is
// still exactly what the encoders make of the same messages, so a change to
// the bytes on the wire cannot pass unnoticed.
#ifndef TESTS_WIRE_WIRE_SEED_FRAMES_H
#define TESTS_WIRE_WIRE_SEED_FRAMES_H

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kx_test_util.h"
#include "wire/wire.h"

namespace kx::test {

// (file name, bytes) of every seed.
inline std::vector<std::pair<std::string, std::string>> wire_seed_frames() {
  std::vector<std::pair<std::string, std::string>> seeds;
  auto add = [&](const std::string& name, const std::string& bytes) {
    seeds.emplace_back(name, bytes);
  };
  wire::ConnRequest conn;
  set_field(conn.qmgr_name, 48, "QM1");
  conn.user = "user";
  conn.program = "program";
  conn.pid = 42;
  conn.heartbeat_ms = 10000;
  add("valid-conn-request", wire::encode(1, conn));
  wire::ConnReply conn_reply;
  set_field(conn_reply.qmgr_name, 48, "QM1");
  conn_reply.heartbeat_ms = 10000;
  add("valid-conn-reply", wire::encode(1, conn_reply));
  // Version 2's CONN, without the heartbeat interval; and version 3's
  // heartbeat and its answer, which version 2 does not know.
  wire::ConnRequest v2_conn = conn;
  v2_conn.version = 2;
  add("valid-v2-conn-request", wire::encode(1, v2_conn));
  wire::ConnReply v2_conn_reply = conn_reply;
  v2_conn_reply.version = 2;
  add("valid-v2-conn-reply", wire::encode(1, v2_conn_reply));
  add("valid-heartbeat", wire::encode_empty(wire::Opcode::heartbeat, 0));
  add("valid-heartbeat-answer", wire::encode_heartbeat_answer(0));
  std::string v2_heartbeat = wire::encode_empty(wire::Opcode::heartbeat, 0);
  wire::set_frame_version(&v2_heartbeat, 2);
  add("bad-v2-heartbeat", v2_heartbeat);
  wire::ConnRequest short_interval = conn;
  short_interval.heartbeat_ms = 5;
  add("bad-conn-request-heartbeat-interval-too-short",
      wire::encode(1, short_interval));
  add("valid-disc-request", wire::encode_empty(wire::Opcode::disc, 2));
  add("valid-status-reply",
      wire::encode_status(wire::Opcode::disc, 2, wire::StatusReply{2, 2009}));
  wire::OpenRequest open;
  open.od = make_od("SYSTEM.DEFAULT.MODEL.QUEUE", "TEST.*");
  open.options = KXOO_INPUT_EXCLUSIVE;
  add("valid-open-request", wire::encode(3, open));
  wire::OpenReply open_reply;
  open_reply.od = open.od;
  open_reply.hobj = 7;
  add("valid-open-reply", wire::encode(3, open_reply));
  wire::CloseRequest close;
  close.hobj = 7;
  add("valid-close-request", wire::encode(4, close));
  wire::PutRequest put;
  put.hobj = 7;
  put.md = make_md();
  put.pmo = make_pmo();
  put.data = "hello, queue";
  add("valid-put-request", wire::encode(5, put));
  wire::PutReply put_reply;
  put_reply.md = put.md;
  put_reply.pmo = put.pmo;
  add("valid-put-reply", wire::encode(5, put_reply));
  wire::GetRequest get;
  get.hobj = 7;
  get.md = make_md();
  get.gmo = make_gmo(KXGMO_WAIT, 5000);
  get.buffer_length = 10000;
  add("valid-get-request", wire::encode(6, get));
  wire::GetReply get_reply;
  get_reply.md = get.md;
  get_reply.gmo = get.gmo;
  get_reply.data_length = 12;
  get_reply.data = "hello, queue";
  add("valid-get-reply", wire::encode(6, get_reply));
  // Version 2: a get that may receive messages ahead, and the settle.
  wire::GetAheadRequest getp;
  getp.get = get;
  getp.max_count = 64;
  getp.max_bytes = 65536;
  add("valid-getp-request", wire::encode(6, getp));
  wire::GetAheadReply getp_reply;
  getp_reply.get = get_reply;
  getp_reply.ahead.push_back({get.md, -1, "next"});
  getp_reply.ahead.push_back({get.md, 2500, "and the one after"});
  add("valid-getp-reply", wire::encode(6, getp_reply));
  wire::SettleRequest settle;
  settle.hobj = 7;
  settle.taken = 2;
  add("valid-settle-then-close",
      wire::encode(7, settle) + wire::encode(7, close));
  // A version-1 frame is still understood; version-2 opcodes are not.
  std::string v1_get = wire::encode(6, get);
  wire::set_frame_version(&v1_get, 1);
  add("valid-v1-get-request", v1_get);
  std::string v1_getp = wire::encode(6, getp);
  wire::set_frame_version(&v1_getp, 1);
  add("bad-v1-getp-request", v1_getp);
  // Version 3: the SCRAM exchange before CONN; version-3 opcodes in a
  // version-2 frame are not understood.
  wire::AuthClientFirst client_first{"n,,n=user,r=fyko+d2lbbFgONRv9qkxdawL"};
  add("valid-auth-first-request", wire::encode(1, client_first));
  wire::AuthServerFirst server_first{
      KXCC_OK, KXRC_NONE,
      "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,"
      "i=4096"};
  add("valid-auth-first-reply", wire::encode(1, server_first));
  wire::AuthClientFinal client_final{
      "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,"
      "p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts="};
  add("valid-auth-final-request", wire::encode(2, client_final));
  wire::AuthServerFinal server_final{KXCC_OK, KXRC_NONE,
                                     "v=rmF9pqV8S7suAoZWja4dJRkFsKQ="};
  add("valid-auth-final-reply", wire::encode(2, server_final));
  wire::AuthServerFinal refused{KXCC_FAILED, KXRC_NOT_AUTHORIZED,
                                "e=invalid-proof"};
  add("valid-auth-final-refused", wire::encode(2, refused));
  add("valid-auth-then-conn", wire::encode(1, client_first) +
                                  wire::encode(2, client_final) +
                                  wire::encode(3, conn));
  std::string v2_auth = wire::encode(1, client_first);
  wire::set_frame_version(&v2_auth, 2);
  add("bad-v2-auth-first-request", v2_auth);
  add("bad-auth-first-empty", wire::encode(1, wire::AuthClientFirst{}));
  std::string long_auth =
      wire::encode(1, wire::AuthClientFirst{std::string(1025, 'x')});
  add("bad-auth-first-too-long", long_auth);
  wire::InqRequest inq;
  inq.hobj = 7;
  inq.selectors = {KXIA_CURRENT_Q_DEPTH, KXCA_Q_NAME};
  inq.int_attr_count = 1;
  inq.char_attr_length = 48;
  add("valid-inq-request", wire::encode(7, inq));
  wire::InqReply inq_reply;
  inq_reply.int_attrs = {3};
  inq_reply.char_attrs.assign(48, ' ');
  add("valid-inq-reply", wire::encode(7, inq_reply));
  wire::SetRequest set;
  set.hobj = 7;
  set.selectors = {KXIA_INHIBIT_GET};
  set.int_attrs = {1};
  add("valid-set-request", wire::encode(8, set));
  add("valid-cmit-request", wire::encode_empty(wire::Opcode::cmit, 9));
  add("valid-back-request", wire::encode_empty(wire::Opcode::back, 10));
  // Two frames in one stream.
  add("valid-conn-then-open", wire::encode(1, conn) + wire::encode(2, open));
  // A transport kept after its DISC: the next connect on it.
  add("valid-disc-then-conn",
      wire::encode_empty(wire::Opcode::disc, 2) + wire::encode(1, conn));
  // Near misses.
  std::string truncated = wire::encode(5, put);
  add("bad-put-truncated", truncated.substr(0, truncated.size() - 3));
  std::string oversized = wire::encode(1, conn);
  uint32_t huge = 0xFFFFFFF0u;
  std::memcpy(&oversized[8], &huge, 4);
  add("bad-oversized", oversized);
  return seeds;
}

}  // namespace kx::test

#endif  // TESTS_WIRE_WIRE_SEED_FRAMES_H
