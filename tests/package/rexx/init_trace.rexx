/* With INIT and TERM tracing on, the second initialisation shows the
   interpreter's codes for names already registered, and the terminator the
   codes of each removal. */
call rxfuncadd '@P@INIT', '@P@', '@P@INIT'
call @P@INIT
@P@TRACE = 'INIT'
call @P@INIT
@P@TRACE = 'TERM'
call @P@TERM
