// kapo, the co-adder of bnr spectra: averages the spectra listed in "kapo.i"
// into "temp.bnr" and writes a nine-line result listing to "kapo.out".
#pragma once

// kapo_main
// Purpose:  run the co-adder once in the current directory.
// Given:    "kapo.i" and the bnr files it lists.
// Returned: the exit status, 0 on success, 1 on any failure ("-999" then in "kapo.out"
//           when it can be written).
// Notes:    the log "kapo.err", the listing "kapo.out" and "temp.bnr" are each written
//           under a temporary name and renamed over their names when complete. The
//           process's streams are not redirected: a failure writes one line on the
//           error stream, naming the reason and the log.
int kapo_main();
