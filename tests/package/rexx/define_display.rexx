/* The real command server through a parameter stem (in lower case): a
   definition, a display of it, and a command it rejects. */
call rxfuncadd '@P@INIT', '@P@', '@P@INIT'
call @P@INIT
p.qm = value('ZEPH_QM', , 'ENVIRONMENT')
p.to = 10000
call show @P@C('p.', "DEFINE QLOCAL(APP.IN) MAXDEPTH(10) DESCR('Orders in')", 'R.')
call show @P@C('p.', 'DISPLAY QLOCAL(APP.*) MAXDEPTH DESCR', 'R.')
call show @P@C('p.', 'DEFINE QLOCAL(APP.IN', 'R.')
call show @P@C('p.', 'DELETE QLOCAL(APP.IN)', 'R.')
call @P@TERM
exit 0

show: procedure expose R.
  say arg(1)
  say 'R.0='R.0
  do i = 1 to R.0
    say 'R.'i'=['R.i']'
  end
  return
