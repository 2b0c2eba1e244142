/* hello.rexx: loads the package, shows what its initialiser answers and
   removes it again.
   Usage: regina hello.rexx [ZEPHSV|ZEPHCL]   (default ZEPHSV)
   Exit status: 0 when the package was loaded and removed; 1, with one line
   that says why, when it was not. */
parse upper arg package .
if package = '' then package = 'ZEPHSV'
if package <> 'ZEPHSV' & package <> 'ZEPHCL' then do
  say 'usage: hello.rexx [ZEPHSV|ZEPHCL]'
  exit 1
end

/* Load the package by its library name, not by path: the initialiser
   registers the other functions under that same name. */
if rxfuncadd(package'INIT', package, package'INIT') <> 0 then do
  say 'Cannot load the' package 'package'
  exit 1
end
interpret 'answer = 'package'INIT()'
say answer
if word(answer, 1) <> 0 then exit 1
interpret 'answer = 'package'TERM()'
say answer
if word(answer, 1) <> 0 then exit 1
exit 0
