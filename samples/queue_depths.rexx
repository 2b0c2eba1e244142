/* queue_depths.rexx: prints a table of the local queues and their depths,
   parsed from the lines of DISPLAY QLOCAL(*) CURDEPTH MAXDEPTH.

   Usage: regina queue_depths.rexx [QMNAME] [GENERIC-NAME]
   e.g.   regina queue_depths.rexx QM1 APP.*
   Exit status: 0 when the table was printed; 1 when the command got no
   answer or the command server refused it (one line says why); 2 when the
   package cannot be loaded. */
parse arg qmgr generic .
if qmgr = '' then qmgr = ' '
if generic = '' then generic = '*'
if rxfuncadd('ZEPHSVINIT', 'ZEPHSV', 'ZEPHSVINIT') <> 0 then do
  say 'Cannot load the ZEPHSV package'
  exit 2
end
call ZEPHSVINIT

/* Not RESULT: the call of ZEPHSVTERM would overwrite it. */
answer = ZEPHSVC(qmgr, 'DISPLAY QLOCAL('generic') CURDEPTH MAXDEPTH', 'R.')
call ZEPHSVTERM
if word(answer, 1) <> 0 then do
  say 'The command server did not answer:' answer
  exit 1
end
/* line 1 is the command server's message; its id ends in E on an error */
if R.0 = 0 then do
  say 'The command server sent no lines'
  exit 1
end
if right(word(R.1, 1), 1) = 'E' then do
  say R.1
  exit 1
end

say left('QUEUE', 48) right('DEPTH', 8) right('MAX', 10) right('FULL', 6)
say copies('-', 48) copies('-', 8) copies('-', 10) copies('-', 6)
do i = 2 to R.0
  /* each attribute on its own: the server may list them in any order */
  parse var R.i 'QUEUE(' name ')'
  parse var R.i 'CURDEPTH(' depth ')'
  parse var R.i 'MAXDEPTH(' max ')'
  if name = '' then iterate
  full = ''
  if datatype(depth, 'W') & datatype(max, 'W') & max > 0 then
    full = format(100 * depth / max, 3, 0)'%'
  say left(name, 48) right(depth, 8) right(max, 10) right(full, 6)
end
exit 0
