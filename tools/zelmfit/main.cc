// Entry point of zelmfit, which fits a measured spectrum with a synthesizer
// run: runs it once and returns its exit status.
#include "interrupt.h"
#include "zelmfit.h"

int main(int argc, char** argv) {
    interrupt::install("zelmfit");
    return zelmfit::zelmfit_main(argc, argv);
}
