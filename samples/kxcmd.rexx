/* kxcmd.rexx: sends one KXSC command to a queue manager's command server
   and prints the result string and the response lines.

   Usage: regina kxcmd.rexx [-c] [-m QMNAME] [-t MILLISECONDS] command...
     -c   client connection (ZEPHCLC over TCP, address in KXSERVER);
          without it the server bindings (ZEPHSVC) are used
     -m   the queue manager (default: the default queue manager)
     -t   how long to wait for each reply (default 5000; 0 waits without
          limit)
   Exit status: 0 when the command was answered and succeeded; 1 when it
   got no answer (the result string says why) or the command server
   refused it (its message says why); 2 for a usage error or a package
   that cannot be loaded. */
parse arg args
package = 'ZEPHSV'
p. = ''
do forever
  parse var args word rest
  select
    when word = '-c' then package = 'ZEPHCL'
    when word = '-m' then parse var rest p.QM rest
    when word = '-t' then parse var rest p.TO rest
    otherwise leave
  end
  args = rest
end
command = strip(args)
if command = '' | left(command, 1) = '-' then call usage
if verify(p.TO, '0123456789') > 0 then call usage
if p.QM = '' then p.QM = ' '

if rxfuncadd(package'INIT', package, package'INIT') <> 0 then do
  say 'Cannot load the' package 'package'
  exit 2
end
interpret 'call 'package'INIT'
/* Not RESULT: the call of the terminator below would overwrite it. */
interpret 'answer = 'package'C("p.", command, "R.")'
say answer
if word(answer, 1) = 0 then do i = 1 to R.0
  say R.i
end
interpret 'call 'package'TERM'

if word(answer, 1) <> 0 then exit 1
/* The command server's first line carries its message id: ...E is an error */
if R.0 > 0 then if right(word(R.1, 1), 1) = 'E' then exit 1
exit 0

usage:
  say 'usage: kxcmd.rexx [-c] [-m QMNAME] [-t MILLISECONDS] command'
  exit 2
