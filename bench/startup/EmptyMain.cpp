// An empty program: linked against nothing, against the library's dependencies or against the
// library itself, it shows what loading them costs before main.
#include "Stamps.h"

int main() {
    startup::reportStamps({startup::stampNs()});
    return 0;
}
