// Entry point of zelmprep, which writes a synthesizer run directory from a
// run description: runs it once and returns its exit status.
#include "interrupt.h"
#include "zelmprep.h"

int main(int argc, char** argv) {
    interrupt::install("zelmprep");
    return zelmprep::zelmprep_main(argc, argv);
}
