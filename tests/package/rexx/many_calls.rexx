/* Many calls in one program, as a memory checker runs it: every call must
   succeed and leave nothing behind. The argument is the number of calls. */
parse arg calls .
call rxfuncadd '@P@INIT', '@P@', '@P@INIT'
call @P@INIT
p.QM = value('ZEPH_QM', , 'ENVIRONMENT')
failed = 0
do i = 1 to calls
  r = @P@C('p.', 'PING QMGR', 'R.')
  if r <> '0 0 0 @P@C OK' | R.0 <> 1 then failed = failed + 1
end
say calls 'calls,' failed 'failed'
call @P@TERM
