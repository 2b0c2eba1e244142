/* Response stems whose element or count names would be no REXX variable
   symbols. The package stores nothing under such a name: Regina would, and
   would then resolve the program's compound variables with tail 1, 2, ...
   through it. Where the name is a symbol the elements follow the stem's
   value, and drop empties a stem. The call into A B. is traced. */
call rxfuncadd '@P@INIT', '@P@', '@P@INIT'
call @P@INIT
qm = value('ZEPH_QM', , 'ENVIRONMENT')

R. = ''
call ping 'R.', 'R.0 R.1'
/* nothing landed under 0 or 1: the next stem reads its own elements */
call ping 'T.', 'T.0 T.1'
R. = 'a b'
call ping 'R.', 'R.0 R.1'
R. = 'S.'
call ping 'R.', 'R.0 S.1'
drop R.
call ping 'R.', 'R.0 R.1'
call ping 'X', 'X0 X1'
@P@TRACE = 'COM'
call ping 'A B.', ''
@P@TRACE = ''
call @P@TERM
exit 0

/* PING QMGR into the stem named by the first argument; shows the result
   and the variables named by the second. */
ping:
  parse arg stem_name, names
  line = stem_name':' @P@C(qm, 'PING QMGR', stem_name)
  do i = 1 to words(names)
    line = line word(names, i)'=['value(word(names, i))']'
  end
  say line
  return
