/* The initialiser registers the package's functions, the terminator removes
   all three; both answer with their fixed result strings. */
say 'add' rxfuncadd('@P@INIT', '@P@', '@P@INIT')
r = @P@INIT()
say '['r']' length(r)
say 'query after init' rxfuncquery('@P@C') rxfuncquery('@P@TERM'),
    rxfuncquery('@P@INIT')
r = @P@INIT('extra', 'arguments', 'are', 'ignored')
say '['r']'
r = @P@TERM()
say '['r']' length(r)
say 'query after term' rxfuncquery('@P@C') rxfuncquery('@P@TERM'),
    rxfuncquery('@P@INIT')
say 'add again' rxfuncadd('@P@INIT', '@P@', '@P@INIT')
r = @P@INIT()
say 'init again ok' (word(r, 5) = 'OK')
call @P@TERM
