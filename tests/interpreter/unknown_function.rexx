/* With NOEXT_COMMANDS_AS_FUNCS an unregistered function is an error, not a
   shell command: the program stops with error 43. */
signal on syntax
call NoSuchFunctionAnywhere
say 'not reached'
exit 0
syntax:
say 'error' rc
exit 43
