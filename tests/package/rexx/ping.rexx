/* The real command server through a plain queue-manager name. */
call rxfuncadd '@P@INIT', '@P@', '@P@INIT'
call @P@INIT
qm = value('ZEPH_QM', , 'ENVIRONMENT')
say @P@C(qm, 'PING QMGR', 'R.')
say 'R.0='R.0
do i = 1 to R.0
  say 'R.'i'=['R.i']'
end
call @P@TERM
