/* define_queues.rexx: sends every command of a file to the command server,
   one per line (blank lines and lines starting with '*' skipped), and
   reports each command's first response line.

   Usage: regina define_queues.rexx FILE [QMNAME]   (FILE: a file, not a
          directory or a pipe)
   Exit status: the number of commands the command server refused (at most
   254); 255 when the commands could not be run (a usage error, a file that
   cannot be read, a package that cannot be loaded, or a command that got
   no answer), with one line that says why. It stops at the first command
   that gets no answer. */
parse arg file qmgr .
if file = '' then do
  say 'usage: define_queues.rexx FILE [QMNAME]'
  exit 255
end
if \readable(file) then do
  say 'Cannot read the file' file
  exit 255
end
if qmgr = '' then qmgr = ' '
if rxfuncadd('ZEPHSVINIT', 'ZEPHSV', 'ZEPHSVINIT') <> 0 then do
  say 'Cannot load the ZEPHSV package'
  exit 255
end
call ZEPHSVINIT

failed = 0
do while lines(file) > 0
  command = strip(linein(file))
  if command = '' | left(command, 1) = '*' then iterate
  /* Not RESULT: any call, ZEPHSVTERM's too, would overwrite it. */
  answer = ZEPHSVC(qmgr, command, 'R.')
  if word(answer, 1) <> 0 then do
    say 'No answer to' command':' answer
    call ZEPHSVTERM
    exit 255
  end
  ok = R.0 > 0 & right(word(R.1, 1), 1) <> 'E'
  if \ok then failed = failed + 1
  say left(word('FAILED OK', ok + 1), 7) command
  do i = 1 to R.0
    say '  ' R.i
  end
end
call ZEPHSVTERM
exit min(failed, 254)

/* A file that can be opened for reading. Only a persistent stream will
   do: a directory opens as well, and would never run out of lines. */
readable: procedure
  parse arg name
  if stream(name, 'C', 'QUERY STREAMTYPE') <> 'PERSISTENT' then return 0
  return stream(name, 'C', 'OPEN READ') = 'READY:'
