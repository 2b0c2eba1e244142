/* The alternative the package replaces: one kxsc process per command, its
   output captured by the REXX program.
     regina kxsc_loop.rexx KXSC QMNAME CALLS [-c]
   KXSC is the path of the kxsc program; -c makes it a client connection
   (address in KXSERVER). Prints
     RESULT kxsc.<bind|client>.call us   mean time of one command
   Exit 0 when every command succeeded, 1 otherwise. */
parse arg kxsc qm calls flag
kind = 'bind'
if flag = '-c' then kind = 'client'
cmd = 'echo PING QMGR | 'kxsc flag qm
bad = 0
call time 'R'
do i = 1 to calls
  address system cmd with output stem out.
  if rc \= 0 | out.0 < 1 then bad = bad + 1
end
elapsed = time('E')
if bad > 0 then do
  say 'FAILED' bad 'of' calls 'commands; rc' rc
  exit 1
end
say 'RESULT kxsc.'kind'.call' format(elapsed * 1e6 / calls,,3)
exit 0
