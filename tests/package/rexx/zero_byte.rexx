/* A command holding a zero byte is sent whole: the command server refuses
   the control character, and the queue keeps its attributes. */
call rxfuncadd '@P@INIT', '@P@', '@P@INIT'
call @P@INIT
qm = value('ZEPH_QM', , 'ENVIRONMENT')
call show "DEFINE QLOCAL(APP.NUL) MAXDEPTH(100) DESCR('kept')"
call show 'DEFINE QLOCAL(APP.NUL) REPLACE' || '00'x || ' MAXDEPTH(7)'
call show 'DISPLAY QLOCAL(APP.NUL) MAXDEPTH DESCR'
call show 'DELETE QLOCAL(APP.NUL)'
call @P@TERM
exit 0

show:
  say @P@C(qm, arg(1), 'R.')
  do i = 1 to R.0
    say 'R.'i'=['R.i']'
  end
  return
