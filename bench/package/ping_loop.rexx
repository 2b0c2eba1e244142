/* One command, many times, through the package: the per-call cost as a REXX
   program sees it.
     regina ping_loop.rexx PREFIX QMNAME CALLS [COMMAND]
   PREFIX is ZEPHSV (bindings) or ZEPHCL (client, address in KXSERVER).
   Times CALLS calls with time('E') after ten untimed ones and prints
     RESULT rexx.<prefix>.call us     mean time of one call
     RESULT rexx.<prefix>.first us    the first call of the process: its
                                      transport's connect and handshakes
     RESULT rexx.<prefix>.lines n     response lines of the last call
   Exit 0 when every call returned the OK result string, 1 otherwise. */
parse arg prefix qm calls command
if command = '' then command = 'PING QMGR'
call RxFuncAdd prefix'INIT', prefix, prefix'INIT'
interpret 'init = 'prefix'INIT()'
p.QM = qm
ok = '0 0 0 'prefix'C OK'
bad = 0
last = ''
if prefix = 'ZEPHSV' then do
  call time 'R'
  last = ZEPHSVC('p.', command, 'R.')
  first = time('E')
  do i = 2 to 10
    last = ZEPHSVC('p.', command, 'R.')
  end
  call time 'R'
  do i = 1 to calls
    r = ZEPHSVC('p.', command, 'R.')
    if r \== ok then do; bad = bad + 1; last = r; end
  end
  elapsed = time('E')
end
else do
  call time 'R'
  last = ZEPHCLC('p.', command, 'R.')
  first = time('E')
  do i = 2 to 10
    last = ZEPHCLC('p.', command, 'R.')
  end
  call time 'R'
  do i = 1 to calls
    r = ZEPHCLC('p.', command, 'R.')
    if r \== ok then do; bad = bad + 1; last = r; end
  end
  elapsed = time('E')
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
