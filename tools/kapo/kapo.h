// kapo, the co-adder of bnr spectra: averages the spectra listed in "kapo.i"
// into "temp.bnr" and writes a nine-line result listing to "kapo.out".
#pragma once

// kapo_main
// Purpose:  run the co-adder once in the current directory.
// Given:    "kapo.i" and the bnr files it lists.
// Returned: the exit status, 0 on success, 1 on any failure ("-999" then in "kapo.out").
// Notes:    redirects the process's standard error to "kapo.err" and standard output
//           to "kapo.out"; both streams stay redirected after the call.
int kapo_main();
