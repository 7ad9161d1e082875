// rumo: converts one single-channel spectrum of an OPUS file into a bnr file.
// Only the entry point; the run lives in rumo.cc.
#include "rumo.h"

int main() {
    return rumo_main();
}
