/* One REXX process left waiting in the package's get: its command goes to a
   queue that no command server reads, with an unlimited wait, so the call
   returns only when the queue manager goes away.
     regina wait_worker.rexx PREFIX QMNAME QUEUE
   Prints "RESULT <result string>" when the call returns, and exits 0. */
parse arg prefix qm queue
call RxFuncAdd prefix'INIT', prefix, prefix'INIT'
interpret 'init = 'prefix'INIT()'
p.QM = qm
p.CQ = queue
p.TO = 0
interpret "r = "prefix"C('p.', 'PING QMGR', 'R.')"
say 'RESULT' r
exit 0
