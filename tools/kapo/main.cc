// Entry point of kapo, the co-adder of bnr spectra: runs the co-adder and
// returns its exit status.
#include "kapo.h"

int main() {
    return kapo_main();
}
