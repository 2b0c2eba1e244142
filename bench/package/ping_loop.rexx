/* One command, many times, through the package: the per-call cost as a REXX
   program sees it.
     regina ping_loop.rexx PREFIX QMNAME CALLS [COMMAND]
   PREFIX is ZEPHSV (bindings) or ZEPHCL (client, address in KXSERVER).
   Times CALLS calls with time('E') after ten untimed ones and prints
     RESULT rexx.<prefix>.call us     mean time of one call
     RESULT rexx.<prefix>.first us    the first call of the process: its
                                      transport's connect and handshakes
     RESULT rexx.<prefix>.lines n     response lines of the last call
   With PING_LOOP_MARKS=1 in the environment (bench/package/cpu_meter), it
   writes "MARK start" to standard error before the timed calls and
   "MARK end" after them, and each time waits for a line on standard input,
   so that the processor clocks can be read around the timed calls alone.
   Exit 0 when every call returned the OK result string, 1 otherwise. */
parse arg prefix qm calls command
if command = '' then command = 'PING QMGR'
call RxFuncAdd prefix'INIT', prefix, prefix'INIT'
interpret 'init = 'prefix'INIT()'
p.QM = qm
ok = '0 0 0 'prefix'C OK'
marks = value('PING_LOOP_MARKS', , 'ENVIRONMENT') = 1
bad = 0
last = ''
if prefix = 'ZEPHSV' then do
  call time 'R'
  last = ZEPHSVC('p.', command, 'R.')
  first = time('E')
  do i = 2 to 10
    last = ZEPHSVC('p.', command, 'R.')
  end
  if marks then call mark 'start'
  call time 'R'
  do i = 1 to calls
    r = ZEPHSVC('p.', command, 'R.')
    if r \== ok then do; bad = bad + 1; last = r; end
  end
  elapsed = time('E')
  if marks then call mark 'end'
end
else do
  call time 'R'
  last = ZEPHCLC('p.', command, 'R.')
  first = time('E')
  do i = 2 to 10
    last = ZEPHCLC('p.', command, 'R.')
  end
  if marks then call mark 'start'
  call time 'R'
  do i = 1 to calls
    r = ZEPHCLC('p.', command, 'R.')
    if r \== ok then do; bad = bad + 1; last = r; end
  end
  elapsed = time('E')
  if marks then call mark 'end'
end
if bad > 0 | last \== ok then do
  say 'FAILED' bad 'of' calls 'calls; last result:' last
  exit 1
end
if calls > 0 then
  say 'RESULT rexx.'translate(prefix, 'abcdefghijklmnopqrstuvwxyz',,
      'ABCDEFGHIJKLMNOPQRSTUVWXYZ')'.call' format(elapsed * 1e6 / calls,,3)
say 'RESULT rexx.'translate(prefix, 'abcdefghijklmnopqrstuvwxyz',,
    'ABCDEFGHIJKLMNOPQRSTUVWXYZ')'.first' format(first * 1e6,,3)
say 'RESULT rexx.'translate(prefix, 'abcdefghijklmnopqrstuvwxyz',,
    'ABCDEFGHIJKLMNOPQRSTUVWXYZ')'.lines' R.0
exit 0

/* mark WHAT: tells the meter where the timed calls are, and waits for it. */
mark: procedure
  call lineout '<stderr>', 'MARK' arg(1)
  call linein
  return
