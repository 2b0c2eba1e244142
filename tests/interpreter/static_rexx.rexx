/* The static interpreter cannot load external function libraries. */
say rxfuncadd('@P@INIT', '@P@', '@P@INIT')
