/* define_queues.rexx: sends every command of a file to the command server,
   one per line (blank lines and lines starting with '*' skipped), and
   reports each command's first response line.

   Usage: regina define_queues.rexx FILE [QMNAME]
   Exit status: the number of commands that failed (at most 255). */
parse arg file qmgr .
if file = '' then do
  say 'usage: define_queues.rexx FILE [QMNAME]'
  exit 255
end
if qmgr = '' then qmgr = ' '
call rxfuncadd 'ZEPHSVINIT', 'ZEPHSV', 'ZEPHSVINIT'
call ZEPHSVINIT

failed = 0
do while lines(file) > 0
  command = strip(linein(file))
  if command = '' | left(command, 1) = '*' then iterate
  result = ZEPHSVC(qmgr, command, 'R.')
  if word(result, 1) <> 0 then do
    say 'FAILED' command
    say '  ' result
    failed = failed + 1
    iterate
  end
  ok = R.0 > 0 & right(word(R.1, 1), 1) <> 'E'
  if \ok then failed = failed + 1
  say left(word('FAILED OK', ok + 1), 7) command
  do i = 1 to R.0
    say '  ' R.i
  end
end
call ZEPHSVTERM
exit min(failed, 255)
