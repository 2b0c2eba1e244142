/* A long display through the package: the cost of one response line.
     regina display_scale.rexx PREFIX QMNAME TAG REPEATS [RQ]
   Runs DISPLAY QUEUE(*) REPEATS times (after one untimed run) and prints
     RESULT display.<tag>.line  us   best time per response line
     RESULT display.<tag>.lines n    response lines of one display
   RQ names the reply model queue (default: the package's default).
   Exit 0 when every display returned the OK result string, 1 otherwise. */
parse arg prefix qm tag repeats rq
call RxFuncAdd prefix'INIT', prefix, prefix'INIT'
interpret 'init = 'prefix'INIT()'
p.QM = qm
if rq \= '' then p.RQ = rq
ok = '0 0 0 'prefix'C OK'
best = ''
do i = 0 to repeats
  drop R.
  call time 'R'
  if prefix = 'ZEPHSV' then r = ZEPHSVC('p.', 'DISPLAY QUEUE(*)', 'R.')
  else r = ZEPHCLC('p.', 'DISPLAY QUEUE(*)', 'R.')
  elapsed = time('E')
  if r \== ok then do
    say 'FAILED display' i': 'r' after' R.0 'lines'
    exit 1
  end
  if i > 0 then
    if best = '' | elapsed < best then best = elapsed
end
say 'RESULT display.'tag'.line' format(best * 1e6 / R.0,,3)
say 'RESULT display.'tag'.lines' R.0
exit 0
