/* Stage failures: the result string names the stage, its codes and the
   object; the count is set to 0 before the queue manager is contacted. The
   argument names the case. */
parse arg case
call rxfuncadd '@P@INIT', '@P@', '@P@INIT'
call @P@INIT
p.QM = value('ZEPH_QM', , 'ENVIRONMENT')
select
  when case = 'cq' then p.CQ = 'NO.SUCH.QUEUE'
  when case = 'rq' then p.RQ = 'NO.SUCH.MODEL'
  when case = 'wait' then do
    /* a local queue that nobody serves */
    p.CQ = 'SYSTEM.DEFAULT.LOCAL.QUEUE'
    p.TO = 300
  end
  when case = 'put' then do
    /* a command queue whose messages are too short for the request: the
       open for output works, the put does not */
    r = @P@C('p.', 'DEFINE QLOCAL(CQ.SMALL) MAXMSGL(10)', 'R.')
    if word(r, 1) <> 0 then say 'define failed:' r
    p.CQ = 'CQ.SMALL'
  end
  otherwise nop
end
R.0 = 'untouched'
say @P@C('p.', 'PING QMGR', 'R.')
say 'R.0='R.0
call @P@TERM
