// The run driver of the synthesizer and its run-control input: the five
// file names, the gas list and line-calculation parameters, the profile, the
// mass paths and the instrument, bandpass, solar and spectrum-code records.
#pragma once

#include "state.h"

namespace zelm {

// Runs the synthesizer in the working directory and turns a stop into the
// exit status: 0 after the normal end when every output file was created and
// written; 1 after every other stop, after such a normal end with an output
// that could not be created or written, and after a write error; 2 after
// unreadable input. The run settings come from ZELM_THREADS and ZELM_TIMES.
// Writes the stop text or the error report on the error stream.
int zelm_main(State& s);

// Reads the five file names of the run-control file (channel 13) and echoes
// them on the standard output.
void filinp(State& s, InFile& sinput);

// Reads the retrieval-gas list and the line-calculation parameters from the
// run-control file and echoes them into the listing. delnu receives the half
// width of the integration interval, cm-1.
void pinp(State& s, InFile& sinput, double& delnu);

}  // namespace zelm
