/* Failures only a test build can stage (the environment injects them): no
   memory for the reply buffer, and a disconnect that fails after a
   successful exchange. */
call rxfuncadd '@P@INIT', '@P@', '@P@INIT'
call @P@INIT
drop R.
say @P@C(value('ZEPH_QM', , 'ENVIRONMENT'), 'PING QMGR', 'R.')
say 'R.0 is' symbol('R.0')
call @P@TERM
