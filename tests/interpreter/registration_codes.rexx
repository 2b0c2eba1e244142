/* Registration codes this package's traces show: a second registration of a
   registered name is refused with 10; removing an unknown name gives 30. */
say rxfuncadd('@P@INIT', '@P@', '@P@INIT')
say rxfuncadd('@P@INIT', '@P@', '@P@INIT')
say rxfuncdrop('@P@INIT')
say rxfuncdrop('@P@INIT')
