/* hello.rexx: loads the package, shows what its initialiser answers and
   removes it again.
   Usage: regina hello.rexx [ZEPHSV|ZEPHCL]   (default ZEPHSV) */
parse upper arg package .
if package = '' then package = 'ZEPHSV'

/* Load the package by its library name, not by path: the initialiser
   registers the other functions under that same name. */
if rxfuncadd(package'INIT', package, package'INIT') <> 0 then do
  say 'Cannot load the' package 'package'
  exit 1
end
interpret 'result = 'package'INIT()'
say result
interpret 'result = 'package'TERM()'
say result
exit 0
