/* Names holding a zero byte at their start, middle or end, in each place
   the package takes a name from, and a parameter stem too long for its
   element names. Each is refused, never cut to a shorter name that exists:
   the response stem gets nothing, a queue-manager name fails the connect
   with 2058 and a queue name its open with 2085. Afterwards every other
   variable a cut name could have addressed must be as the program left it
   ("changed:" lists any that is not). Result strings name a refused name
   as it was given; its zero bytes are shown here as "|". */
call rxfuncadd '@P@INIT', '@P@', '@P@INIT'
call @P@INIT
qm = value('ZEPH_QM', , 'ENVIRONMENT')
z = '00'x
cq = 'SYSTEM.ADMIN.COMMAND.QUEUE'
rq = 'SYSTEM.KXSC.REPLY.QUEUE'
kept = 'R.2 R0 R1 S.0 S.1 S0 PQM P0 P1'

/* Controls: the names the refused ones would be cut to work. */
call try 'control, plain name', qm, 'R.'
call try 'control, stem', 'P.', 'R.'

/* The response stem's name. */
call try 'stem name, start', qm, z || 'R.'
call try 'stem name, middle', qm, 'R' || z || '.'
call try 'stem name, end', qm, 'R.' || z

/* The response stem's own value, which prefixes the element names. */
call try 'stem value, start', qm, 'R.', z || 'S.'
call try 'stem value, middle', qm, 'R.', 'S.' || z || 'Z'
call try 'stem value, end', qm, 'R.', 'S.' || z

/* The first argument: a queue manager's name, or a parameter stem. */
call try 'queue manager, start', z || qm, 'R.'
call try 'queue manager, middle', qm || z || 'junk', 'R.'
call try 'queue manager, end', qm || z, 'R.'
call try 'parameter stem, start', z || 'P.', 'R.'
call try 'parameter stem, middle', 'P' || z || '.', 'R.'
call try 'parameter stem, end', 'P.' || z, 'R.'

/* The parameter stem's elements. */
call try 'QM element, start', 'P.', 'R.', , 'QM', z || qm
call try 'QM element, middle', 'P.', 'R.', , 'QM', qm || z || 'x'
call try 'QM element, end', 'P.', 'R.', , 'QM', qm || z
call try 'CQ element, end', 'P.', 'R.', , 'CQ', cq || z
call try 'RQ element, middle', 'P.', 'R.', , 'RQ', rq || z || 'X'
call try 'RQ element, end', 'P.', 'R.', , 'RQ', rq || z
/* A wait is a number: its digits end at the zero byte. */
call try 'TO element, middle', 'P.', 'R.', , 'TO', '3000' || z || '9'

/* A stem text whose element names would not fit in 599 characters. */
long = copies('P', 597) || '.'
call value long || 'QM', qm
call try 'parameter stem of 598 characters', long, 'R.'

/* What the trace shows of a refused queue-manager name and a refused
   response stem name: each up to its zero byte, as the trace writes every
   text. */
@P@TRACE = 'COM GV'
call try 'traced queue manager, middle', qm || z || 'junk', 'R.'
call try 'traced stem name, middle', qm, 'R' || z || '.'
@P@TRACE = ''
call @P@TERM
exit 0

/* One case: arguments label, first argument, stem name, the value of R.
   as a whole (none when omitted), and a parameter element's tail and
   value. Shows the result, the response stem's count and first line, and
   any variable of `kept` that no longer holds "kept". */
try:
  parse arg label
  drop R. S. P.
  if arg(4, 'E') then R. = arg(4)
  do i = 1 to words(kept)
    call value word(kept, i), 'kept'
  end
  R.0 = 'kept'
  R.1 = 'kept'
  P.QM = qm
  if arg(5, 'E') then call value 'P.' || arg(5), arg(6)
  answer = @P@C(arg(2), 'PING QMGR', arg(3))
  say label':' translate(answer, '|', z)
  changed = ''
  do i = 1 to words(kept)
    name = word(kept, i)
    if value(name) <> 'kept' then changed = changed name'='value(name)
  end
  say '  R.0='R.0 'R.1='R.1 'changed:'changed
  return
