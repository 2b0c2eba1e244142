/* One process of the soak: defines, displays and deletes queues of its own
   through the package, checking every result string and every response
   stem.
     regina soak_worker.rexx PREFIX QMNAME TAG CALLS
   PREFIX ZEPHSV (bindings) or ZEPHCL (client, address in KXSERVER). The
   queues are named SOAK.<TAG>.<n>, so TAG must be unique per process. Every
   third call defines a queue, the next displays it, the next deletes it;
   calls left over at the end are PING QMGR. Prints "SOAK OK TAG CALLS" and
   exits 0, or prints what was wrong, "SOAK FAILED TAG" and exits 1. */
parse arg prefix qm tag calls
call RxFuncAdd prefix'INIT', prefix, prefix'INIT'
interpret 'init = 'prefix'INIT()'
if word(init, 1) \= 0 then call fail 0, prefix'INIT', init
p.QM = qm
ok = '0 0 0 'prefix'C OK'

do call = 1 to calls
  n = (call + 2) % 3
  name = 'SOAK.'tag'.'n
  select
    when call > calls - calls // 3 then command = 'PING QMGR'
    when call // 3 = 1 then command = "DEFINE QLOCAL("name") DESCR('"tag n"')"
    when call // 3 = 2 then command = 'DISPLAY QUEUE('name') ALL'
    otherwise command = 'DELETE QLOCAL('name')'
  end
  drop R.
  if prefix = 'ZEPHSV' then r = ZEPHSVC('p.', command, 'R.')
  else r = ZEPHCLC('p.', command, 'R.')
  if r \== ok then call fail call, command, r
  call check_lines call, command, name
end
say 'SOAK OK' tag calls
exit 0

/* Every response holds this command's lines and nothing else: no element
   past the count, no line naming another process's queue, and exactly the
   lines this command answers with, naming this process's queue. */
check_lines: procedure expose R. tag
  parse arg call, command, name
  if \datatype(R.0, 'W') then call fail call, command, 'R.0 is' R.0
  if R.0 < 1 then call fail call, command, 'no response lines'
  if symbol('R.' || (R.0 + 1)) = 'VAR' then
    call fail call, command, 'element' R.0 + 1 'set beyond the count'
  if left(R.1, 2) \== 'KX' then call fail call, command, 'first line:' R.1
  do i = 1 to R.0
    if pos('SOAK.', R.i) > 0 & pos('SOAK.'tag'.', R.i) = 0 then
      call fail call, command, 'line' i 'names another queue:' R.i
  end
  /* The exact lines each command answers with (docs/kxsc.md). */
  select
    when word(command, 1) = 'DEFINE' then
      call expect call, command, 1, 'KX0010I QLOCAL('name') created.'
    when word(command, 1) = 'DELETE' then
      call expect call, command, 1, 'KX0013I QLOCAL('name') deleted.'
    when word(command, 1) = 'DISPLAY' then do
      call expect call, command, 2, 'KX0020I Display of QUEUE('name'): 1 object.'
      if word(R.2, 1) \== 'QUEUE('name')' then
        call fail call, command, 'object line:' R.2
    end
    otherwise
      if R.0 \= 1 | word(R.1, 1) \== 'KX0001I' then
        call fail call, command, 'not the answer to PING'
  end
  return

expect: procedure expose R. tag
  parse arg call, command, count, first
  if R.0 \= count then call fail call, command, R.0 'lines, expected' count
  if R.1 \== first then call fail call, command, 'first line is not:' first
  return

fail:
  parse arg call_number, what, detail
  say 'call' call_number':' what
  say '  ' detail
  if datatype(R.0, 'W') then do i = 1 to R.0
    say '   R.'i '=' R.i
  end
  say 'SOAK FAILED' tag
  exit 1
