/* The trace variable decides, line by line, whether INIT and TERM lines are
   written. The argument names the value to give it. */
parse arg mode
select
  when mode = 'unset' then drop @P@TRACE
  when mode = 'empty' then @P@TRACE = ''
  when mode = 'lower' then @P@TRACE = 'init term'
  when mode = 'long601' then @P@TRACE = '*' || copies('x', 600)
  when mode = 'exact600' then @P@TRACE = copies('x', 596) || 'INIT'
  when mode = 'star' then @P@TRACE = '*'
  when mode = 'word' then @P@TRACE = 'INITIAL TERMINAL'
end
call rxfuncadd '@P@INIT', '@P@', '@P@INIT'
call @P@INIT
call @P@TERM
say 'done' mode
