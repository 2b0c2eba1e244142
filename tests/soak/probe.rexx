/* Prints the result string of one PING QMGR through the package.
     regina probe.rexx PREFIX QMNAME */
parse arg prefix qm
call RxFuncAdd prefix'INIT', prefix, prefix'INIT'
interpret 'init = 'prefix'INIT()'
interpret "r = "prefix"C(qm, 'PING QMGR', 'R.')"
say r
