/* The terminator called without the initialiser: three removal attempts in
   list order, each with the interpreter's code, and the same result. */
call rxfuncadd '@P@TERM', '@P@', '@P@TERM'
@P@TRACE = '*'
r = @P@TERM()
say '['r']'
