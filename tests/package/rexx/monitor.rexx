/* What a monitoring program reads from the stem, each figure taken apart
   with parse: the status of the command queue, its statistics and their
   reset, and the connection this program holds. Every command passes
   through the command queue, so its figures are known here; what depends
   on the clock, the host or the account is shown by its shape. The
   argument is '-c' in the client build. */
call rxfuncadd '@P@INIT', '@P@', '@P@INIT'
call @P@INIT
parse arg build .
p.qm = value('ZEPH_QM', , 'ENVIRONMENT')
p.to = 10000
cq = 'SYSTEM.ADMIN.COMMAND.QUEUE'

call run 'DISPLAY QSTATUS('cq') ALL'
line = R.2
parse var line 'CURDEPTH(' depth ')' 'OPPROCS(' opprocs ')' 'MSGAGE(' age ')',
  'LPUTDATE(' putdate ')' 'LPUTTIME(' puttime ')' 'LGETDATE(' getdate ')',
  'LGETTIME(' gettime ')' 'UNCOM(' uncom ')'
say 'depth' depth 'opprocs' opprocs 'msgage' age 'uncom' uncom
say 'last put' shape(putdate) shape(puttime) 'last get' shape(getdate),
  shape(gettime)

/* The reset answers with what was counted before it: at least this
   program's own requests. */
call run 'RESET QSTATS('cq')'
say R.1
line = R.2
parse var line 'ENQCOUNT(' puts ')' 'DEQCOUNT(' gets ')' 'QDPHIGH(' high ')',
  'RESETAGE(' since ')'
say 'before the reset: puts' (puts >= 2) 'gets' (gets >= 2) 'high' (high >= 1),
  'age' datatype(since, 'W')
/* Since the reset: the display's own request, put and taken. */
call run 'DISPLAY QSTATS('cq') ENQCOUNT DEQCOUNT QDPHIGH'
say R.2

call run 'DISPLAY CONN(*) ALL'
say 'connections' (R.0 >= 2)
do i = 2 to R.0
  line = R.i
  parse var line "OPENQ('" queues "')"
  if pos(cq'(', queues) = 0 then iterate
  parse var line 'CONN(' id ')' "USERID('" user "')" 'ROLE(' role ')',
    "PEER('" peer "')" 'TRANSPORT(' transport ')' 'CONNDATE(' date ')',
    'CONNTIME(' time ')' "APPLTAG('" tag "')"
  say 'id' length(id) datatype(id, 'X') 'user' (user <> '') 'role' role
  if build = '-c' then expected = 'TCP tcp'; else expected = 'BINDINGS local'
  say 'transport and peer as built' (transport word(peer, 1) = expected)
  say 'connected' shape(date) shape(time) 'appltag given' (tag <> '')
  do while queues <> ''
    parse var queues queue '(' options ')' queues
    if left(queue, 7) <> 'SYSTEM.' then queue = 'reply queue'
    say ' ' queue options
  end
end
call @P@TERM
exit 0

/* Runs one command into R., saying so when it fails. */
run: procedure expose p. R.
  result = @P@C('p.', arg(1), 'R.')
  if word(result, 1) <> 0 then say arg(1) '->' result R.1
  return

/* A date or a time with each digit shown as 9. */
shape: procedure
  return translate(arg(1), '9999999999', '0123456789')
