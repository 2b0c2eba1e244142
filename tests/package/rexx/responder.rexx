/* The command function against the scripted responder, which serves the
   command queue the parameter stem names. The environment sets the wait
   (ZEPH_TO), the trace (ZEPH_TRACE) and a value for the stem as a whole
   (ZEPH_STEM_VALUE). Shows the result, the count and elements 1 to 8. */
call rxfuncadd '@P@INIT', '@P@', '@P@INIT'
call @P@INIT
p.QM = value('ZEPH_QM', , 'ENVIRONMENT')
p.CQ = value('ZEPH_RESPONDER_QUEUE', , 'ENVIRONMENT')
to = value('ZEPH_TO', , 'ENVIRONMENT')
if to <> '' then p.TO = to
stem_value = value('ZEPH_STEM_VALUE', , 'ENVIRONMENT')
if stem_value <> '' then R. = stem_value
R.7 = 'left from before'
@P@TRACE = value('ZEPH_TRACE', , 'ENVIRONMENT')
result = @P@C('p.', 'DISPLAY QMGR', 'R.')
@P@TRACE = ''
say result
say 'R.0='R.0
do i = 1 to 8
  if symbol('R.'i) = 'VAR' then say 'R.'i'=['R.i']'
  if stem_value <> '' then if symbol(stem_value || i) = 'VAR' then
    say stem_value || i'=['value(stem_value || i)']'
end
call @P@TERM
