/* Calls the command function once for each line "call" on standard input,
   until a line "end", so that the test can look at the queue manager
   between two calls of one process. */
call rxfuncadd '@P@INIT', '@P@', '@P@INIT'
call @P@INIT
qm = value('ZEPH_QM', , 'ENVIRONMENT')
do forever
  parse pull cue .
  if cue <> 'call' then leave
  say @P@C(qm, 'PING QMGR', 'R.')
end
call @P@TERM
