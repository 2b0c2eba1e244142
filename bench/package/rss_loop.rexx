/* Memory held by the interpreter process across many calls.
     regina rss_loop.rexx PREFIX QMNAME FIRST TOTAL
   Makes TOTAL calls of PING QMGR and prints the process's resident size
   (VmRSS, KiB) after FIRST calls and after TOTAL calls:
     RESULT rss.<prefix>.first  KiB
     RESULT rss.<prefix>.total  KiB
   Exit 0 when every call returned the OK result string, 1 otherwise. */
parse arg prefix qm first total
call RxFuncAdd prefix'INIT', prefix, prefix'INIT'
interpret 'init = 'prefix'INIT()'
p.QM = qm
ok = '0 0 0 'prefix'C OK'
low = translate(prefix, 'abcdefghijklmnopqrstuvwxyz',,
                'ABCDEFGHIJKLMNOPQRSTUVWXYZ')
do i = 1 to total
  if prefix = 'ZEPHSV' then r = ZEPHSVC('p.', 'PING QMGR', 'R.')
  else r = ZEPHCLC('p.', 'PING QMGR', 'R.')
  if r \== ok then do
    say 'FAILED call' i': 'r
    exit 1
  end
  if i = first then say 'RESULT rss.'low'.first' resident()
end
say 'RESULT rss.'low'.total' resident()
exit 0

/* VmRSS of this process, in KiB, from /proc/self/status. */
resident: procedure
  file = '/proc/self/status'
  call stream file, 'C', 'OPEN READ'
  kib = -1
  do 200 while kib < 0  /* lines() is 0 for a /proc file: read to the end */
    line = linein(file)
    if stream(file, 'S') \= 'READY' then leave
    parse var line key value .
    if key = 'VmRSS:' then kib = value
  end
  call stream file, 'C', 'CLOSE'
  return kib
