/* kxcmd.rexx: sends one KXSC command to a queue manager's command server
   and prints the result string and the response lines.

   Usage: regina kxcmd.rexx [-c] [-m QMNAME] [-t MILLISECONDS] command...
     -c   client connection (ZEPHCLC over TCP, address in KXSERVER);
          without it the server bindings (ZEPHSVC) are used
     -m   the queue manager (default: the default queue manager)
     -t   how long to wait for each reply (default 5000)
   Exit status: 0 when the command was answered and succeeded. */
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
if command = '' then do
  say 'usage: kxcmd.rexx [-c] [-m QMNAME] [-t MILLISECONDS] command'
  exit 2
end
if p.QM = '' then p.QM = ' '

if rxfuncadd(package'INIT', package, package'INIT') <> 0 then do
  say 'Cannot load the' package 'package'
  exit 2
end
interpret 'call 'package'INIT'
interpret 'result = 'package'C("p.", command, "R.")'
say result
if word(result, 1) = 0 then do i = 1 to R.0
  say R.i
end
interpret 'call 'package'TERM'

if word(result, 1) <> 0 then exit 1
/* The command server's first line carries its message id: ...E is an error */
if R.0 > 0 then if right(word(R.1, 1), 1) = 'E' then exit 1
exit 0
