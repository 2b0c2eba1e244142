/* A stream of calls through the package, for the memory checks: PING QMGR
   and a display of several queues, alternately, CALLS in all, and a few
   failing calls (bad arguments, an unknown queue manager).
     regina calls.rexx PREFIX QMNAME CALLS
   Prints "CALLS OK n" and exits 0 when every result was the expected one. */
parse arg prefix qm calls
call RxFuncAdd prefix'INIT', prefix, prefix'INIT'
interpret 'init = 'prefix'INIT()'
p.QM = qm
ok = '0 0 0 'prefix'C OK'
do i = 1 to calls
  if i // 2 = 1 then command = 'PING QMGR'
  else command = 'DISPLAY QUEUE(SYSTEM.*)'
  interpret "r = "prefix"C('p.', command, 'R.')"
  if r \== ok then do
    say 'call' i command':' r
    exit 1
  end
end
/* Failure paths give their storage back too. */
interpret "r = "prefix"C('p.', '', 'R.')"
if word(r, 1) \= -5 then do; say 'empty command:' r; exit 1; end
interpret "r = "prefix"C('NO.SUCH.QMGR', 'PING QMGR', 'R.')"
if word(r, 1) = 0 then do; say 'unknown queue manager:' r; exit 1; end
interpret 'r = 'prefix'TERM()'
say 'CALLS OK' calls
exit 0
