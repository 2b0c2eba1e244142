/* queue_depths.rexx: prints a table of the local queues and their depths,
   parsed from the lines of DISPLAY QLOCAL(*) CURDEPTH MAXDEPTH.

   Usage: regina queue_depths.rexx [QMNAME] [GENERIC-NAME]
   e.g.   regina queue_depths.rexx QM1 APP.* */
parse arg qmgr generic .
if qmgr = '' then qmgr = ' '
if generic = '' then generic = '*'
call rxfuncadd 'ZEPHSVINIT', 'ZEPHSV', 'ZEPHSVINIT'
call ZEPHSVINIT

result = ZEPHSVC(qmgr, 'DISPLAY QLOCAL('generic') CURDEPTH MAXDEPTH', 'R.')
call ZEPHSVTERM
if word(result, 1) <> 0 then do
  say 'The command server did not answer:' result
  exit 1
end

say left('QUEUE', 48) right('DEPTH', 8) right('MAX', 10) right('FULL', 6)
say copies('-', 48) copies('-', 8) copies('-', 10) copies('-', 6)
do i = 2 to R.0   /* line 1 is the command server's message */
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
