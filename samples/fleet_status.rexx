/* fleet_status.rexx: one line per queue manager of a fleet: whether it
   answers (and if not, why), its queues deeper than a threshold, the age
   of its oldest message and how many connections it has.

   Usage: regina fleet_status.rexx [-c] [-d DEPTH] [QMNAME...]
     -c   client connection (ZEPHCLC over TCP): each queue manager found by
          its name in the connection table (kx-connections(5)), unless
          KXSERVER is set; without -c the server bindings (ZEPHSVC)
     -d   the depth a queue must exceed to be listed (default 100)
     QMNAME...  the queue managers; none: every entry of the connection
          table (KX_CONNECTIONS, else ~/.kx/connections, else
          /etc/kx/connections)
   e.g.   regina fleet_status.rexx -c -d 500 PAY1 PAY2 BATCH
   Lines:
     PAY1 reachable: 1 queue over depth 500 (APP.IN 812); oldest message 95 s; 4 connections
     PAY2 not reachable: 2059 queue manager not available
   Exit status: 0 when every queue manager answered; 1 when one did not;
   2 for a usage error, no queue managers to look at, or a package that
   cannot be loaded. */
parse arg args
package = 'ZEPHSV'
threshold = 100
do forever
  parse var args word rest
  select
    when word = '-c' then package = 'ZEPHCL'
    when word = '-d' then parse var rest threshold rest
    otherwise leave
  end
  args = rest
end
if \datatype(threshold, 'W') then call usage
if threshold < 0 then call usage
names = space(args)
if left(names, 1) = '-' then call usage
if names = '' then names = table_names()
if names = '' then do
  say 'No queue managers named, and no entries in a connection table'
  exit 2
end

if rxfuncadd(package'INIT', package, package'INIT') <> 0 then do
  say 'Cannot load the' package 'package'
  exit 2
end
interpret 'call 'package'INIT'
failed = 0
do i = 1 to words(names)
  qmgr = word(names, i)
  line = status_of(qmgr)
  say qmgr line
  if word(line, 1) <> 'reachable:' then failed = failed + 1
end
interpret 'call 'package'TERM'
if failed > 0 then exit 1
exit 0

/* The rest of the queue manager's line: "reachable: ..." or "not
   reachable: REASON TEXT". */
status_of: procedure expose package threshold
  parse arg qmgr
  /* MSGAGE, the age in seconds of a queue's oldest message, where the
     queue manager reports it; an older one answers without it. */
  answer = command(qmgr, 'DISPLAY QSTATUS(*) CURDEPTH MSGAGE')
  if answer = 'refused' then
    answer = command(qmgr, 'DISPLAY QSTATUS(*) CURDEPTH')
  if answer <> 0 then return 'not reachable:' reason(answer)
  over = 0
  deep = ''
  oldest = ''
  unknown = 0
  do j = 2 to R.0
    parse var R.j 'QUEUE(' name ')'
    parse var R.j 'CURDEPTH(' depth ')'
    age = ''
    if pos('MSGAGE(', R.j) > 0 then parse var R.j 'MSGAGE(' age ')'
    if name = '' | \datatype(depth, 'W') then iterate
    if depth > threshold then do
      over = over + 1
      deep = deep', 'name depth
    end
    if depth = 0 then iterate
    if \datatype(age, 'W') then unknown = 1
    else if oldest = '' | age > oldest then oldest = age
  end
  text = 'reachable:' over plural(over, 'queue') 'over depth' threshold
  if deep <> '' then text = text '('substr(deep, 3)')'
  select
    when oldest <> '' then text = text'; oldest message' oldest 's'
    when unknown then text = text'; oldest message ?'
    otherwise text = text'; no messages'
  end
  /* Every connection, this program's own among them. */
  answer = command(qmgr, 'DISPLAY CONN(*)')
  if answer = 0 then do
    count = 0
    do j = 2 to R.0
      if left(R.j, 5) = 'CONN(' then count = count + 1
    end
    text = text';' count plural(count, 'connection')
  end
  else text = text'; connections ?'
  return text

/* Sends `cmd` to `qmgr`, its lines in R.: 0 when it was answered and
   succeeded, "refused" when the command server refused it (its first
   line an E message), else the package's result string. */
command: procedure expose package R.
  parse arg qmgr, cmd
  drop R.
  R.0 = 0
  interpret 'answer = 'package'C(qmgr, cmd, "R.")'
  if word(answer, 1) <> 0 then return answer
  if R.0 = 0 then return 'refused'
  if right(word(R.1, 1), 1) = 'E' then return 'refused'
  return 0

/* The reason code of a result string and what it means. */
reason: procedure
  parse arg code .
  select
    when code = 2009 then text = 'connection broken'
    when code = 2035 then text = 'not authorized'
    when code = 2058 then text = 'no queue manager of that name there'
    when code = 2059 then text = 'queue manager not available'
    when code = 2161 then text = 'queue manager quiescing'
    otherwise text = 'see the result string:' arg(1)
  end
  return code text

plural: procedure
  parse arg n, word
  if n = 1 then return word
  return word's'

/* The names of the connection table's entries, in the order written. */
table_names: procedure
  file = value('KX_CONNECTIONS', , 'ENVIRONMENT')
  if file = '' then do
    file = value('HOME', , 'ENVIRONMENT')'/.kx/connections'
    if stream(file, 'C', 'QUERY EXISTS') = '' then file = '/etc/kx/connections'
  end
  if stream(file, 'C', 'QUERY EXISTS') = '' then return ''
  names = ''
  do while lines(file) > 0
    name = word(linein(file), 1)
    if name <> '' & left(name, 1) <> '#' then names = names name
  end
  call stream file, 'C', 'CLOSE'
  return names

usage:
  say 'usage: fleet_status.rexx [-c] [-d DEPTH] [QMNAME...]'
  exit 2
