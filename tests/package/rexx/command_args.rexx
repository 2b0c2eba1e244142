/* Every argument error of the command function, each with its result
   string; when several arguments are bad the lowest number wins. An
   argument error sets no variable. */
call rxfuncadd '@P@INIT', '@P@', '@P@INIT'
call @P@INIT
drop R.
say @P@C()
say @P@C('QM')
say @P@C('QM', 'PING QMGR')
say @P@C('QM', 'PING QMGR', 'R.', 'extra')
say @P@C(, 'PING QMGR', 'R.')
say @P@C('', 'PING QMGR', 'R.')
say @P@C('QM', , 'R.')
say @P@C('QM', '', 'R.')
/* The interpreter drops a trailing omitted argument: this is a call with
   two arguments. (An absent third argument is checked in C++.) */
say @P@C('QM', 'PING QMGR', )
say @P@C('QM', 'PING QMGR', '')
say @P@C(, , 'R.')
say @P@C('', '', '')
say @P@C('QM', copies('x', 5001), 'R.')
say 'R.0 set:' (symbol('R.0') = 'VAR')
call @P@TERM
